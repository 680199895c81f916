#include "core/job_sweep.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using quelvin::JobLook;
using quelvin::JobStep;
using quelvin::nextJobStep;

std::string name(JobStep step) {
    switch (step) {
    case JobStep::done: return "done";
    case JobStep::endJob: return "endJob";
    case JobStep::endStartedMembers: return "endStartedMembers";
    case JobStep::lookAgain: return "lookAgain";
    }
    return "?";
}

TEST(JobSweep, EndsTheJobAsAWholeUnlessSomethingInItMayNotHaveStarted) {
    constexpr auto unknown = std::nullopt;
    const struct {
        const char* what;
        JobLook look;
        JobStep onWindows;  // a process without a block is a member like any other
        JobStep onWine;     // one without a block has not started and must not be ended yet
    } cases[] = {
        {"the job's count says empty", {0u, true, 0, 0, 0}, JobStep::done, JobStep::done},
        {"the count says empty though a stale list names one", {0u, true, 1, 0, 0}, JobStep::done, JobStep::done},
        {"three members, all listed and started", {3u, true, 3, 3, 0}, JobStep::endJob, JobStep::endJob},
        // Windows 10 and 11: a buffer too small fails with ERROR_MORE_DATA and sets both counts to 0.
        {"300 members, the list cut short with both its counts 0", {300u, false, 0, 0, 0}, JobStep::endJob,
         JobStep::lookAgain},
        // Wine fills what the buffer holds: what it left out may not have started.
        {"300 members, the list cut short after 64", {300u, false, 64, 64, 0}, JobStep::endJob,
         JobStep::endStartedMembers},
        {"a member without a block", {2u, true, 2, 1, 1}, JobStep::endJob, JobStep::endStartedMembers},
        {"the only member without a block", {1u, true, 1, 0, 1}, JobStep::endJob, JobStep::lookAgain},
        {"members listed but none could be opened", {2u, true, 2, 0, 0}, JobStep::endJob, JobStep::endJob},
        {"the count could not be read, the list is empty", {unknown, true, 0, 0, 0}, JobStep::done, JobStep::done},
        {"the count could not be read, the list names one", {unknown, true, 1, 1, 0}, JobStep::endJob,
         JobStep::endJob},
        {"neither the count nor the list could be read (or the list came back short, counts 0)",
         {unknown, false, 0, 0, 0},
         JobStep::endJob, JobStep::lookAgain},
        // Members that ended between the count and the list.
        {"counted, then gone before the list", {2u, true, 0, 0, 0}, JobStep::endJob, JobStep::endJob},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(name(nextJobStep(c.look, false)), name(c.onWindows)) << "on Windows: " << c.what;
        EXPECT_EQ(name(nextJobStep(c.look, true)), name(c.onWine)) << "on Wine: " << c.what;
    }
}

}  // namespace
