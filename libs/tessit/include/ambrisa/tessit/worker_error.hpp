#pragma once

#include <string>

namespace ambrisa::tessit {

// The worker program's one error type. Its text is what the worker prints
// after "tessit: " before it exits with status 1. The wrapping kinds (Io,
// Database, Job, Model) render exactly as the wrapped error.
struct WorkerError {
  enum class Kind {
    Runtime,
    Io,
    Database,
    Job,
    Model,
    Usage,
    HostContract,
    MlRuntime,
    PeopleProjection,
    PetProjection,
    RemoteConfiguration,
    RemoteConnection,
  };

  Kind kind;
  // The variant's payload: a text, or the wrapped error's own text.
  std::string detail;

  std::string message() const;

  static WorkerError runtime(std::string text) { return {Kind::Runtime, std::move(text)}; }
  static WorkerError usage() { return {Kind::Usage, {}}; }
  static WorkerError host_contract(std::string text) { return {Kind::HostContract, std::move(text)}; }
  static WorkerError ml_runtime(std::string text) { return {Kind::MlRuntime, std::move(text)}; }
  static WorkerError database(std::string wrapped) { return {Kind::Database, std::move(wrapped)}; }
  static WorkerError job(std::string wrapped) { return {Kind::Job, std::move(wrapped)}; }
  static WorkerError remote_configuration(std::string text) { return {Kind::RemoteConfiguration, std::move(text)}; }
  static WorkerError remote_connection(std::string text) { return {Kind::RemoteConnection, std::move(text)}; }
};

}  // namespace ambrisa::tessit
