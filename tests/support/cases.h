// Tables of cases for parameterised suites: each case is named by its name field.
#pragma once

#include <gtest/gtest.h>

#include <string>

// The test name of a parameterised case: its name field.
struct CaseName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const
    {
        return std::string(info.param.name);
    }
};
