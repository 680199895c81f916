#pragma once
// What to do with the processes left in the server's job, decided from what one look at the job
// found. The caller asks the job for its count of running processes and for the list of their ids,
// opens each listed id and checks it is still in the job, then acts on nextJobStep and looks again.
#include <cstdint>
#include <optional>

namespace quelvin {

struct JobLook {
    // The job's own count of its running processes (its accounting's active processes); empty if
    // that could not be read.
    std::optional<std::uint32_t> active;
    // Whether the id list came back whole: the call succeeded and listed as many ids as it counted.
    // A list cut short says nothing of the rest: Windows 10 and 11 answer a buffer too small with
    // ERROR_MORE_DATA and both of its counts 0.
    bool listWhole = false;
    std::uint32_t listed = 0;
    // The listed processes held open and found in the job: with a process environment block, and
    // without one.
    std::uint32_t withPeb = 0;
    std::uint32_t withoutPeb = 0;
};

enum class JobStep {
    done,              // the job holds no process
    endJob,            // end the whole job at once, whatever the list could not show or open
    endStartedMembers, // end the held members that have started, one by one, and leave the rest
    lookAgain,         // nothing can be ended on this look: pause and look again
};

// `unstartedListed`: the system lists a process whose creation has begun but which has not started,
// without a process environment block, and must not end it before it has started (Wine, whose
// server fails when one is ended). On Windows the block is made with the process: one that has none
// (a minimal or pico process) is no less a member, and the job's end reaches it.
[[nodiscard]] JobStep nextJobStep(const JobLook& look, bool unstartedListed) noexcept;

}  // namespace quelvin
