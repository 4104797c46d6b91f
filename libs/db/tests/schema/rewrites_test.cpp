#include "schema_support.hpp"

#include <gtest/gtest.h>

namespace ambrisa::schematest {
namespace {

}  // namespace
}  // namespace ambrisa::schematest
