#include "constraint_cases.hpp"

#include <gtest/gtest.h>

namespace ambrisa::schematest {
namespace {

}  // namespace
}  // namespace ambrisa::schematest
