// The forms of the panel kernels as test parameters. A suite of PanelFormTest
// instantiated with PANEL_FORM_TESTS runs each of its cases once per form,
// VNNI and AVX2, in that form; on a CPU that lacks a form its cases skip with
// a line that says so.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "panel_gemm.h"

namespace fixture {

class PanelFormTest : public testing::TestWithParam<PanelForm> {
protected:
    void SetUp() override {
        if (!panel_gemm_use_form(GetParam()))
            GTEST_SKIP() << "this CPU lacks the " << panel_gemm_form_name(GetParam()) << " form of the kernels";
    }
    void TearDown() override { panel_gemm_use_form(panel_gemm_cpu_form()); }
    // The form this case runs.
    PanelForm form() const { return GetParam(); }
    // Makes f the form in use: the case's own, or none (ggml's products).
    static void use(PanelForm f) { ASSERT_TRUE(panel_gemm_use_form(f)) << panel_gemm_form_name(f); }
};

inline std::string panel_form_label(const testing::TestParamInfo<PanelForm>& info) {
    return info.param == PanelForm::vnni ? "VNNI" : "AVX2";
}

}  // namespace fixture

#define PANEL_FORM_TESTS(suite)                                                                    \
    INSTANTIATE_TEST_SUITE_P(PanelForms, suite, testing::Values(PanelForm::vnni, PanelForm::avx2), \
                             fixture::panel_form_label)
