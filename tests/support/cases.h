// Tables of cases for parameterised suites: each case is named by its name field,
// both in test names and in failure messages.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

// The test name of a parameterised case: its name field.
struct CaseName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const
    {
        return std::string(info.param.name);
    }
};

// Failure messages name a case rather than dump its bytes. The suites keep their
// case types in their unnamed namespace, which is this one in each suite, so that
// googletest finds this printer beside the types.
namespace {

template <class Case>
requires requires(const Case& c)
{
    std::string(c.name);
}
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

}  // namespace
