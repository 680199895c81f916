#include "core/process_walk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using quelvin::HeldFacts;
using quelvin::ProcessEntry;
using quelvin::TreeRoot;

// A process opened by the walk: listed under `parent`, and its handle says `heldParent` created it
// at time `created`.
ProcessEntry opened(std::uint32_t id, std::uint32_t parent, std::uint64_t created, std::uint32_t heldParent) {
    return {id, parent, HeldFacts{created, heldParent}};
}
ProcessEntry opened(std::uint32_t id, std::uint32_t parent, std::uint64_t created) {
    return opened(id, parent, created, parent);
}
// Opened, and its handle shows it in the root's job: whatever its times say, the root's descendant.
ProcessEntry inJob(std::uint32_t id, std::uint32_t parent, std::uint64_t created, std::uint32_t heldParent) {
    return {id, parent, HeldFacts{created, heldParent, true}};
}
ProcessEntry inJob(std::uint32_t id, std::uint32_t parent, std::uint64_t created) {
    return inJob(id, parent, created, parent);
}
// Listed, but not opened: access was denied, or its facts could not be read.
ProcessEntry unopened(std::uint32_t id, std::uint32_t parent) { return {id, parent, std::nullopt}; }
// Listed, but ended before it could be held: its id named nothing, or its handle showed it exited.
ProcessEntry gone(std::uint32_t id, std::uint32_t parent) { return {id, parent, std::nullopt, true}; }

struct WalkCase {
    std::string name;
    std::vector<ProcessEntry> table;
    TreeRoot root;
    std::vector<std::uint32_t> ended;  // in any order; the order is checked separately
};

std::vector<WalkCase> walkCases() {
    std::vector<WalkCase> cases = {
        {"a server with two children and a grandchild, among other processes",
         {opened(4, 0, 1), opened(100, 50, 10), opened(200, 100, 20), opened(210, 100, 21), opened(300, 200, 30),
          opened(400, 4, 40), opened(500, 400, 41)},
         {100, 10},
         {200, 210, 300}},
        {"a child's id passed to a newcomer started by another process between the list and the open",
         // The newcomer (200) is younger than the server, so only its handle gives it away; whatever
         // was listed under the old 200 is left alone too.
         {opened(200, 100, 25, 777), opened(300, 200, 30), opened(210, 100, 21)},
         {100, 10},
         {210}},
        {"a newcomer started by the server itself under a reused id is the server's",
         {opened(200, 100, 25, 100)},
         {100, 10},
         {200}},
        {"the server's id was once another process's: that one's children are older than the server",
         {opened(200, 100, 5), opened(300, 200, 6), opened(210, 100, 21)},
         {100, 10},
         {210}},
        {"a child's id was once another process's: that one's children are older than the child",
         {opened(200, 100, 20), opened(300, 200, 15), opened(310, 200, 22)},
         {100, 10},
         {200, 310}},
        {"a child created in the same tick as its parent is still its child",
         {opened(200, 100, 10)},
         {100, 10},
         {200}},
        {"reused ids close a cycle back through the server",
         {opened(100, 300, 10), opened(200, 100, 20), opened(300, 200, 30)},
         {100, 10},
         {200, 300}},
        {"a cycle of reused ids among processes created in the same tick",
         {opened(100, 300, 10), opened(200, 100, 10), opened(300, 200, 10)},
         {100, 10},
         {200, 300}},
        {"a cycle among unrelated processes is never entered",
         {opened(500, 600, 50), opened(600, 500, 60), opened(200, 100, 20)},
         {100, 10},
         {200}},
        {"the idle process is its own parent, and the system process its child",
         {opened(0, 0, 0), opened(4, 0, 1), opened(200, 100, 20)},
         {100, 10},
         {200}},
        {"a server listed as its own parent is not its own child",
         {opened(100, 100, 10), opened(200, 100, 20)},
         {100, 10},
         {200}},
        {"a process that could not be opened is left alone, and so is what is listed under it",
         {unopened(200, 100), opened(300, 200, 30), opened(210, 100, 21)},
         {100, 10},
         {210}},
        {"an orphan whose parent has already ended cannot be traced to the server",
         {opened(300, 200, 30), opened(210, 100, 21)},
         {100, 10},
         {210}},
        {"the server ended before the walk: the processes it started are still found through its held id",
         {opened(200, 100, 20), opened(300, 200, 30), opened(900, 1, 5)},
         {100, 10},
         {200, 300}},
        {"nothing under the server", {opened(4, 0, 1), opened(100, 50, 10)}, {100, 10}, {}},
        // The clock set back after the server's start: its child and grandchild read older than it.
        {"the clock set back: the server's children in its job, though they read older",
         {inJob(200, 100, 5), inJob(300, 200, 4), opened(900, 100, 3)},
         {100, 10},
         {200, 300}},
        {"the clock set back without a job: nothing can tell them from strangers",
         {opened(200, 100, 5), opened(300, 200, 4)},
         {100, 10},
         {}},
        {"a process in the job whose creator's id was taken over by another member",
         {inJob(200, 100, 25, 777)},
         {100, 10},
         {200}},
        {"a process that broke away from the job is judged by its creator and its age",
         {inJob(200, 100, 20), opened(300, 200, 30), opened(310, 200, 15), opened(320, 200, 31, 888)},
         {100, 10},
         {200, 300}},
        {"a process in the job listed under a stranger is not reached by the walk",
         {opened(200, 100, 5), inJob(300, 200, 30)},
         {100, 10},
         {}},
    };

    // A deep chain, each process the child of the one before.
    WalkCase chain{"a chain 2000 deep", {}, {100, 10}, {}};
    for (std::uint32_t i = 1; i <= 2000; ++i) {
        const std::uint32_t id = 100 + 4 * i;
        chain.table.push_back(opened(id, id - 4, 10 + i));
        chain.ended.push_back(id);
    }
    std::ranges::reverse(chain.table);  // listed children first: the walk must not depend on list order
    cases.push_back(std::move(chain));
    return cases;
}

TEST(ProcessWalk, EndsOnlyTheRootsOwnDescendantsLeavesFirst) {
    for (const WalkCase& c : walkCases()) {
        SCOPED_TRACE(c.name);
        const std::vector<std::size_t> order = quelvin::endOrder(c.table, c.root);
        std::vector<std::uint32_t> ended;
        ended.reserve(order.size());
        for (std::size_t index : order) ended.push_back(c.table.at(index).id);

        std::vector<std::uint32_t> expected = c.ended;
        std::vector<std::uint32_t> got = ended;
        std::ranges::sort(expected);
        std::ranges::sort(got);
        EXPECT_EQ(got, expected);

        // Every process ends before the parent it was found under (other than the root, which the
        // caller ends last); outside the job that is also its creator.
        for (std::size_t i = 0; i < ended.size(); ++i) {
            const std::uint32_t parent = c.table[order[i]].listedParentId;
            const auto at = std::ranges::find(ended, parent);
            EXPECT_TRUE(at == ended.end() ? parent == c.root.id : at > ended.begin() + static_cast<std::ptrdiff_t>(i))
                << "process " << ended[i] << " comes after its parent " << parent;
        }

        // The walk opens only candidates, so everything to end must be one.
        const std::vector<std::size_t> candidates = quelvin::candidatesUnder(c.table, c.root.id);
        for (std::size_t index : order)
            EXPECT_NE(std::ranges::find(candidates, index), candidates.end()) << "process " << c.table[index].id;
    }
}

// A second walk after the first one's processes have ended starts from all of them, still held, so
// a child that one of them started just before it ended is found under its id; a process older than
// the member it is listed under is still a stranger, unless it is in the job.
TEST(ProcessWalk, AWalkFromSeveralHeldMembersFindsWhatTheyStartedLate) {
    const std::vector<quelvin::TreeRoot> members = {{100, 10}, {200, 20}, {300, 30}};
    const std::vector<ProcessEntry> table = {
        opened(400, 200, 40), opened(410, 400, 41), opened(500, 300, 50), opened(510, 300, 25),
        inJob(520, 300, 26),  opened(600, 999, 1),  opened(200, 100, 20),
    };
    std::vector<std::uint32_t> ended;
    for (std::size_t index : quelvin::endOrder(table, members)) ended.push_back(table.at(index).id);
    // Leaves first; the members themselves are not ended again.
    EXPECT_EQ(ended, (std::vector<std::uint32_t>{410, 520, 500, 400}));
    std::vector<std::uint32_t> candidates;
    for (std::size_t index : quelvin::candidatesUnder(table, members)) candidates.push_back(table.at(index).id);
    EXPECT_EQ(candidates, (std::vector<std::uint32_t>{400, 500, 510, 520, 410}));
}

TEST(ProcessWalk, CandidatesAreWhatIsListedUnderTheRootEachOnce) {
    const struct {
        std::string name;
        std::vector<ProcessEntry> table;
        std::uint32_t root;
        std::vector<std::uint32_t> candidates;  // breadth first
    } cases[] = {
        {"listed descendants, whatever their handles say",
         {opened(200, 100, 1, 777), unopened(300, 200), opened(210, 100, 2), opened(400, 4, 3)},
         100,
         {200, 210, 300}},
        {"a cycle through the root", {opened(100, 300, 1), opened(200, 100, 2), opened(300, 200, 3)}, 100, {200, 300}},
        {"the idle process as its own parent", {opened(0, 0, 0), opened(4, 0, 1)}, 0, {4}},
        {"an id listed twice counts once", {opened(200, 100, 1), opened(200, 100, 1)}, 100, {200}},
        {"an empty list", {}, 100, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint32_t> ids;
        for (std::size_t index : quelvin::candidatesUnder(c.table, c.root)) ids.push_back(c.table.at(index).id);
        EXPECT_EQ(ids, c.candidates);
    }
}

// taskkill /T goes by the list alone, so it may run only when everything listed under the server
// is the server's own; the in-process end, which checks each process, handles the rest.
TEST(ProcessWalk, TaskkillIsSafeOnlyWhenEverythingListedUnderTheRootIsItsOwn) {
    const struct {
        std::string name;
        std::vector<ProcessEntry> table;
        std::vector<std::uint32_t> strangers;  // in the order listed under the root
        // Whether the system gave the list whole: false if it failed, or stopped part way (Toolhelp's
        // walk can end on an error other than "no more files", as when memory runs short).
        bool listWhole = true;
    } cases[] = {
        {"a server with its child and grandchild, among other processes",
         {opened(4, 0, 1), opened(200, 100, 20), opened(300, 200, 30), opened(400, 4, 40), opened(500, 400, 5)},
         {}},
        {"nothing under the server", {opened(4, 0, 1), opened(500, 400, 5)}, {}},
        {"a long-lived program whose parent, gone long ago, had the server's id",
         {opened(200, 100, 20), opened(900, 100, 5)},
         {900}},
        {"a long-lived program whose parent had the id the server's child now holds",
         {opened(200, 100, 20), opened(300, 200, 30), opened(900, 200, 15)},
         {900}},
        {"a process listed under the server whose handle names another creator",
         {opened(200, 100, 25, 777)},
         {200}},
        {"a stranger below a stranger",
         {opened(200, 100, 5), opened(300, 200, 6)},
         {200, 300}},
        {"a process listed under the server that could not be opened to tell",
         {opened(200, 100, 20), unopened(210, 100)},
         {210}},
        {"a process listed under the server that ended before it was opened",
         {opened(200, 100, 20), gone(210, 100), opened(300, 200, 30)},
         {}},
        {"a running process listed under one that ended: its own or a stranger, nothing can tell",
         {opened(200, 100, 20), gone(210, 100), opened(310, 210, 31)},
         {310}},
        {"a child created in the same tick as the server",
         {opened(200, 100, 10)},
         {}},
        {"reused ids close a cycle back through the server, every link its own",
         {opened(100, 300, 10), opened(200, 100, 20), opened(300, 200, 30)},
         {}},
        {"an orphan that the server left, listed under nothing that is running",
         {opened(200, 100, 20), opened(300, 250, 30)},
         {}},
        {"the clock set back: the server's children read older, but the job holds them",
         {inJob(200, 100, 5), inJob(300, 200, 4)},
         {}},
        {"a running process in the job listed under one that ended",
         {opened(200, 100, 20), gone(210, 100), inJob(310, 210, 31)},
         {}},
        {"a stranger outside the job beside the job's members",
         {inJob(200, 100, 20), opened(900, 100, 5), inJob(300, 200, 4)},
         {900}},
        {"a process that broke away, older than its listed parent",
         {inJob(200, 100, 20), opened(300, 200, 15)},
         {300}},
        {"a list the system could not give: nothing was seen, which is not nothing there", {}, {}, false},
        {"a list cut short after the server's own child: the rest may hold a stranger",
         {opened(4, 0, 1), opened(200, 100, 20)},
         {},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint32_t> strangers;
        for (std::size_t index : quelvin::possibleStrangers(c.table, {100, 10})) strangers.push_back(c.table.at(index).id);
        EXPECT_EQ(strangers, c.strangers);
        EXPECT_EQ(quelvin::listsOnlyOwnDescendants(c.table, c.listWhole, {100, 10}), c.listWhole && c.strangers.empty());
    }
}

}  // namespace
