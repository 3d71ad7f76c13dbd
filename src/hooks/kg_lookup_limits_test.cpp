/*
 * Checks from_environment against tables of settings and the values they should give. Each case
 * starts from all five settings cleared and then applies its own changes, both through ScopedEnv
 * objects that live for one loop iteration, so no case sees another's settings or the machine's.
 */
#include "hooks/kg_lookup_limits.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "testenv/test_env.hpp"

namespace kg_lookup {
namespace {

using testenv::ScopedEnv;

// The settings cleared, so that the machine's environment cannot leak in.
testenv::EnvChanges clean_settings() {
  // A nullopt value stands for an unset variable.
  return {{"QUORVEL_KG_MAX_LOOKUP", std::nullopt},
          {"QUORVEL_KG_TOPK", std::nullopt},
          {"QUORVEL_KG_MIN_CONFIDENCE", std::nullopt},
          {"QUORVEL_KG_PYTHON_ONLY", std::nullopt},
          {"QUORVEL_KG_STRICT_SOURCE", std::nullopt}};
}

// Each row is the settings applied and the four values expected; rejected values keep the
// defaults, for example " 3" with its leading blank, "-3", and "18446744073709551616", which is
// 2^64 and one past the largest uint64_t, while "0" is accepted as zero.
TEST(LookupLimits, CountsAndSwitchesFromTheEnvironment) {
  struct Case {
    testenv::EnvChanges env;
    uint64_t max_lookup;
    uint64_t top_k;
    bool python_only;
    bool strict_source;
  } cases[] = {
      {{}, 8, 5, false, false},
      {{{"QUORVEL_KG_MAX_LOOKUP", "0"}}, 0, 5, false, false},
      {{{"QUORVEL_KG_MAX_LOOKUP", "3"}}, 3, 5, false, false},
      {{{"QUORVEL_KG_MAX_LOOKUP", "+3"}}, 3, 5, false, false},
      {{{"QUORVEL_KG_MAX_LOOKUP", " 3"}}, 8, 5, false, false},
      {{{"QUORVEL_KG_MAX_LOOKUP", "-3"}}, 8, 5, false, false},
      {{{"QUORVEL_KG_MAX_LOOKUP", "3x"}}, 8, 5, false, false},
      {{{"QUORVEL_KG_MAX_LOOKUP", ""}}, 8, 5, false, false},
      {{{"QUORVEL_KG_MAX_LOOKUP", "+"}}, 8, 5, false, false},
      {{{"QUORVEL_KG_MAX_LOOKUP", "18446744073709551616"}}, 8, 5, false, false},
      {{{"QUORVEL_KG_TOPK", "2"}}, 8, 2, false, false},
      {{{"QUORVEL_KG_TOPK", "+2"}}, 8, 2, false, false},
      {{{"QUORVEL_KG_TOPK", "2x"}}, 8, 5, false, false},
      {{{"QUORVEL_KG_TOPK", "0"}}, 8, 0, false, false},
      {{{"QUORVEL_KG_TOPK", "\xff"}}, 8, 5, false, false},  // not UTF-8: unset
      {{{"QUORVEL_KG_PYTHON_ONLY", "1"}}, 8, 5, true, false},
      {{{"QUORVEL_KG_PYTHON_ONLY", "yes"}}, 8, 5, false, false},
      {{{"QUORVEL_KG_PYTHON_ONLY", "true"}}, 8, 5, false, false},
      {{{"QUORVEL_KG_STRICT_SOURCE", "1"}}, 8, 5, false, true},
      {{{"QUORVEL_KG_STRICT_SOURCE", "true"}}, 8, 5, false, false},
  };
  for (const auto& c : cases) {
    // The clearing comes first so that the case's own changes are applied over it.
    ScopedEnv clean(clean_settings());
    ScopedEnv env(c.env);
    const LookupLimits limits = LookupLimits::from_environment();
    // The first change, as "NAME=value", labels a failure; an unset value shows as "<unset>".
    const std::string name = c.env.empty() ? "<none>" : c.env[0].first + "=" + c.env[0].second.value_or("<unset>");
    EXPECT_EQ(limits.max_lookup, c.max_lookup) << name;
    EXPECT_EQ(limits.top_k, c.top_k) << name;
    EXPECT_EQ(limits.python_only, c.python_only) << name;
    EXPECT_EQ(limits.strict_source, c.strict_source) << name;
    // None of these cases sets the minimum confidence, so its default holds.
    EXPECT_EQ(limits.min_confidence, 0.0) << name;
    // The bounds that no setting moves.
    EXPECT_EQ(limits.max_candidates, LookupLimits{}.max_candidates);
    EXPECT_EQ(limits.max_entries, LookupLimits{}.max_entries);
    EXPECT_EQ(limits.max_index_bytes, LookupLimits{}.max_index_bytes);
  }
}

// Rows cover blanks on either side (rejected), a "nan(...)" payload (rejected), overflow "1e999"
// to infinity and underflow "1e-999" to zero.
TEST(LookupLimits, MinimumConfidenceSetting) {
  struct Case {
    std::optional<std::string> value;
    double want;
  } cases[] = {
      {std::nullopt, 0.0}, {"0.5", 0.5},   {"+0.5", 0.5},      {"-1", -1.0}, {".5", 0.5},        {"5.", 5.0},
      {"1e-1", 0.1},       {" 0.5", 0.0},  {"0.5 ", 0.0},      {"abc", 0.0}, {"", 0.0},          {"--1", 0.0},
      {"inf", INFINITY},   {"-Infinity", -INFINITY}, {"nan(1)", 0.0}, {"1e999", INFINITY}, {"1e-999", 0.0},
  };
  for (const auto& c : cases) {
    ScopedEnv env("QUORVEL_KG_MIN_CONFIDENCE", c.value);
    EXPECT_EQ(LookupLimits::from_environment().min_confidence, c.want) << c.value.value_or("<unset>");
  }
  // NaN is checked apart because NaN compares unequal to itself and EXPECT_EQ could not match it;
  // "-nan" goes straight to the parser, its sign stripped and then applied to the NaN.
  ScopedEnv env("QUORVEL_KG_MIN_CONFIDENCE", "NaN");
  EXPECT_TRUE(std::isnan(LookupLimits::from_environment().min_confidence));
  EXPECT_TRUE(std::isnan(parse_min_confidence("-nan")));
}

}  // namespace
}  // namespace kg_lookup
