#include "core/job_sweep.hpp"

namespace quelvin {

JobStep nextJobStep(const JobLook& look, bool unstartedListed) noexcept {
    // Empty only by a count that was read: a failed or short answer is no empty job.
    if (look.active ? *look.active == 0 : look.listWhole && look.listed == 0) return JobStep::done;
    if (!unstartedListed) return JobStep::endJob;
    // A process the list did not show may be one that has not started: only a whole list without
    // one lets the job be ended at once.
    if (look.listWhole && look.withoutPeb == 0) return JobStep::endJob;
    return look.withPeb > 0 ? JobStep::endStartedMembers : JobStep::lookAgain;
}

}  // namespace quelvin
