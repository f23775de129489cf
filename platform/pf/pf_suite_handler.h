#pragma once
// Suite acquisition helpers over the host's suite directory, and rectangle
// union. A suite the host lacks throws the integer PF_SuiteMissingError, which
// the entry point turns into the error code it returns.
#include <cstring>

#include "pf_effect.h"

namespace pf_detail {

inline const void* acquireOrThrow(const SPBasicSuite* basic, const char* name, A_long version) {
    const void* suite = nullptr;
    if (!basic || !basic->AcquireSuite || basic->AcquireSuite(name, version, &suite) != kSPNoError ||
        !suite)
        throw int(PF_SuiteMissingError);
    return suite;
}

// One suite, acquired on first use and released when the owner goes.
template <typename Suite>
class LazySuite {
public:
    LazySuite(const char* name, A_long version) : name_(name), version_(version) {}
    LazySuite(const LazySuite&) = delete;
    LazySuite& operator=(const LazySuite&) = delete;

    const Suite* get(const SPBasicSuite* basic) {
        if (!suite_) suite_ = static_cast<const Suite*>(acquireOrThrow(basic, name_, version_));
        return suite_;
    }
    void release(const SPBasicSuite* basic) {
        if (suite_ && basic && basic->ReleaseSuite) basic->ReleaseSuite(name_, version_);
        suite_ = nullptr;
    }

private:
    const char* name_;
    A_long version_;
    const Suite* suite_ = nullptr;
};

}  // namespace pf_detail

// Acquires suites on first use and releases every one it acquired when it is
// destroyed.
class AEGP_SuiteHandler {
public:
    explicit AEGP_SuiteHandler(const SPBasicSuite* basic) : basic_(basic) {}
    ~AEGP_SuiteHandler() {
        iterate8_.release(basic_);
        ansi_.release(basic_);
        helper_.release(basic_);
    }
    AEGP_SuiteHandler(const AEGP_SuiteHandler&) = delete;
    AEGP_SuiteHandler& operator=(const AEGP_SuiteHandler&) = delete;

    const PF_Iterate8Suite1* Iterate8Suite1() { return iterate8_.get(basic_); }
    const PF_ANSICallbacksSuite1* ANSICallbacksSuite1() { return ansi_.get(basic_); }
    const AEGP_PluginHelperSuite2* PluginHelperSuite2() { return helper_.get(basic_); }

private:
    const SPBasicSuite* basic_;
    pf_detail::LazySuite<PF_Iterate8Suite1> iterate8_{kPFIterate8Suite, kPFIterate8SuiteVersion1};
    pf_detail::LazySuite<PF_ANSICallbacksSuite1> ansi_{kPFANSISuite, kPFANSISuiteVersion1};
    pf_detail::LazySuite<AEGP_PluginHelperSuite2> helper_{kAEGPPluginHelperSuite2,
                                                          kAEGPPluginHelperSuite2Version2};
};

// Error-code style acquisition, for code that prefers not to throw.
inline PF_Err AEFX_AcquireSuite(PF_InData* in_data, const char* name, A_long version, const void** suite) {
    *suite = nullptr;
    if (!in_data || !in_data->pica_basicP || !in_data->pica_basicP->AcquireSuite)
        return PF_Err_BAD_CALLBACK_PARAM;
    if (in_data->pica_basicP->AcquireSuite(name, version, suite) != kSPNoError || !*suite) {
        *suite = nullptr;
        return PF_Err_BAD_CALLBACK_PARAM;
    }
    return PF_Err_NONE;
}
inline PF_Err AEFX_ReleaseSuite(PF_InData* in_data, const char* name, A_long version) {
    if (in_data && in_data->pica_basicP && in_data->pica_basicP->ReleaseSuite)
        in_data->pica_basicP->ReleaseSuite(name, version);
    return PF_Err_NONE;
}

struct DRAWBOT_Suites {
    const DRAWBOT_DrawbotSuite1* drawbot_suiteP;
    const DRAWBOT_SupplierSuite1* supplier_suiteP;
    const DRAWBOT_SurfaceSuite1* surface_suiteP;
};

// All three Drawbot suites, or none: on failure the ones acquired are released.
inline PF_Err AEFX_ReleaseDrawbotSuites(PF_InData* in_data, DRAWBOT_Suites* suites) {
    if (suites->drawbot_suiteP) AEFX_ReleaseSuite(in_data, kDRAWBOT_DrawSuite, kDRAWBOT_SuiteVersion1);
    if (suites->supplier_suiteP) AEFX_ReleaseSuite(in_data, kDRAWBOT_SupplierSuite, kDRAWBOT_SuiteVersion1);
    if (suites->surface_suiteP) AEFX_ReleaseSuite(in_data, kDRAWBOT_SurfaceSuite, kDRAWBOT_SuiteVersion1);
    std::memset(suites, 0, sizeof *suites);
    return PF_Err_NONE;
}
inline PF_Err AEFX_AcquireDrawbotSuites(PF_InData* in_data, DRAWBOT_Suites* suites) {
    std::memset(suites, 0, sizeof *suites);
    const void* s = nullptr;
    PF_Err err = AEFX_AcquireSuite(in_data, kDRAWBOT_DrawSuite, kDRAWBOT_SuiteVersion1, &s);
    suites->drawbot_suiteP = static_cast<const DRAWBOT_DrawbotSuite1*>(s);
    if (!err) {
        err = AEFX_AcquireSuite(in_data, kDRAWBOT_SupplierSuite, kDRAWBOT_SuiteVersion1, &s);
        suites->supplier_suiteP = static_cast<const DRAWBOT_SupplierSuite1*>(s);
    }
    if (!err) {
        err = AEFX_AcquireSuite(in_data, kDRAWBOT_SurfaceSuite, kDRAWBOT_SuiteVersion1, &s);
        suites->surface_suiteP = static_cast<const DRAWBOT_SurfaceSuite1*>(s);
    }
    if (err) AEFX_ReleaseDrawbotSuites(in_data, suites);
    return err;
}

// dst becomes the smallest rectangle holding both; an empty rectangle adds nothing.
inline void UnionLRect(const PF_LRect* src, PF_LRect* dst) {
    auto empty = [](const PF_LRect* r) { return r->left >= r->right || r->top >= r->bottom; };
    if (empty(src)) return;
    if (empty(dst)) {
        *dst = *src;
        return;
    }
    if (src->left < dst->left) dst->left = src->left;
    if (src->top < dst->top) dst->top = src->top;
    if (src->right > dst->right) dst->right = src->right;
    if (src->bottom > dst->bottom) dst->bottom = src->bottom;
}
