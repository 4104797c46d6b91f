// The readers of the people-suggestion rebuild: method, float and vector
// texts, and the similarity settings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "ambrisa/db/catalog/people_suggestions.hpp"

namespace ambrisa::db::catalog {
namespace {

// An absent setting and the value "tev" both resolve to "ambrisa". Matching is exact, so a
// different case, surrounding spaces or an empty string is an error and does not fall back to the
// default.
TEST(PeopleSuggestionInputs, GroupingMethod) {
  for (const std::optional<std::string>& accepted :
       {std::optional<std::string>(), std::optional<std::string>("ambrisa"), std::optional<std::string>("tev")}) {
    EXPECT_EQ(parse_people_grouping_method(accepted), "ambrisa");
  }
  for (const char* refused : {"Ambrisa", "Tev", "", " ambrisa", "ambrisa "}) {
    EXPECT_EQ(parse_people_grouping_method(std::string(refused)).error(),
              "Ambrisa supports one People grouping method: ambrisa")
        << refused;
  }
}

// Values out of float range are not errors: 1e-60 becomes 0 and 1e60 becomes infinity. Callers
// that need a finite number must check for it themselves.
TEST(PeopleSuggestionInputs, FloatTexts) {
  const std::pair<const char*, float> good[] = {{"0.58", 0.58F}, {"+1.5", 1.5F},   {"-2", -2.0F},   {".5", 0.5F},
                                                {"5.", 5.0F},    {"1e-3", 0.001F}, {"1E2", 100.0F}, {"1e-60", 0.0F}};
  for (const auto& [text, value] : good) EXPECT_EQ(parse_float_text(text), value) << text;
  EXPECT_TRUE(std::isinf(*parse_float_text("-Infinity")));
  EXPECT_TRUE(std::isinf(*parse_float_text("1e60")));
  EXPECT_TRUE(std::isnan(*parse_float_text("NaN")));
  // The whole text must be a plain decimal number. Leading spaces, hexadecimal and "nan(1)" are
  // forms that strtof would take, so replacing the parser with it would break these cases.
  for (const char* bad : {"", " 0.6", "0.6 ", "0x10", "nan(1)", "1,5", "--1", "+-1", "e5", "abc", "1.2.3"}) {
    EXPECT_FALSE(parse_float_text(bad).has_value()) << bad;
  }
}

TEST(PeopleSuggestionInputs, VectorTexts) {
  EXPECT_EQ(parse_vector_text("[0.5,-1,2e1]"), (std::vector<float>{0.5F, -1.0F, 20.0F}));
  // Repeated brackets, spaces around items and empty items are tolerated, so this text gives two
  // values, not three. Spaces are accepted here although parse_float_text refuses them.
  EXPECT_EQ(parse_vector_text("[[ 0.5 , ,1 ]]"), (std::vector<float>{0.5F, 1.0F}));
  EXPECT_EQ(parse_vector_text("[]"), std::vector<float>{});
  EXPECT_EQ(parse_vector_text(""), std::vector<float>{});
  // One bad item fails the whole vector; the good items before it are not returned.
  EXPECT_FALSE(parse_vector_text("[0.5,1x]").has_value());
}

// Environment variables belong to the whole process, so the test clears the variable first and
// again at the end to keep its values from reaching other tests.
TEST(PeopleSuggestionInputs, SimilaritySettings) {
  ::unsetenv("AMBRISA_FACE_TEV_SIMILARITY");
  EXPECT_EQ(read_face_similarity_threshold("AMBRISA_FACE_TEV_SIMILARITY"), 0.58F);
  ::setenv("AMBRISA_FACE_TEV_SIMILARITY", "0.61", 1);
  EXPECT_EQ(read_face_similarity_threshold("AMBRISA_FACE_TEV_SIMILARITY"), 0.61F);
  // A variable that is set but empty is an error; only an unset one gives the 0.58 default.
  for (const char* bad : {"", "0.6 ", "high"}) {
    ::setenv("AMBRISA_FACE_TEV_SIMILARITY", bad, 1);
    EXPECT_EQ(read_face_similarity_threshold("AMBRISA_FACE_TEV_SIMILARITY").error(),
              "AMBRISA_FACE_TEV_SIMILARITY is invalid: invalid float literal")
        << bad;
  }
  ::unsetenv("AMBRISA_FACE_TEV_SIMILARITY");
}

}  // namespace
}  // namespace ambrisa::db::catalog
