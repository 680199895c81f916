#pragma once
// Which processes belong to a process tree, and in which order to end them, decided over a table
// that the caller gathers. Windows hands process ids out again as soon as a process is gone, and
// keeps a parent id after the parent has ended, so an id in a process list says little on its
// own: a process counts as a descendant only by what its own held handle reports.
//
// The caller's order of work, which keeps every decision about a process that is still held:
//   1. list the running processes (id and listed parent id) once the root is held;
//   2. open each of candidatesUnder(...) and, while keeping the handle, fill its `held` facts;
//   3. end the processes of endOrder(...) through those same handles, then the root.
// A root started into a job of its own has a surer mark than ids and clocks: whatever is in that
// job descends from it, since the system puts every process a member starts into the job. Only a
// process outside the job (one that broke away, or any process when there is no job) is judged by
// its creator and its age, and creation times are wall-clock times, stamped once: a clock set back
// after the root's start makes every later child read older than the root.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quelvin {

// Read from a process's own handle; true of that process for as long as the handle stays open.
struct HeldFacts {
    std::uint64_t created = 0;    // creation time, in any unit that orders processes by age
    std::uint32_t parentId = 0;   // the id of the process that created it
    bool inJob = false;           // in the root's own job (never, when the root has none)
};

struct ProcessEntry {
    std::uint32_t id = 0;
    std::uint32_t listedParentId = 0;  // as the process list gave it
    std::optional<HeldFacts> held;     // empty if the process was not opened (or not asked for)
    // Ended between the list and the open: its id named no process any more, or its handle showed
    // it had exited. Nothing can end it now, so it is no stranger to a tool that goes by the list.
    bool gone = false;
};

// The root of the tree, held by the caller. It may have ended already: while it is held its id is
// not reused, so the processes listed under it are still its own. A walk may start from several
// known members at once (the root and the descendants an earlier walk ended, all still held), so
// that what they started just before they ended is found under their ids.
struct TreeRoot {
    std::uint32_t id = 0;
    std::uint64_t created = 0;
};

// Indices of the entries listed under any of `roots`, directly or through other entries,
// breadth first, each once and never one of the roots. These are the processes worth opening: a
// superset of what endOrder accepts, since the list alone proves nothing.
[[nodiscard]] std::vector<std::size_t> candidatesUnder(std::span<const ProcessEntry> table,
                                                       std::span<const TreeRoot> roots);
[[nodiscard]] std::vector<std::size_t> candidatesUnder(std::span<const ProcessEntry> table, std::uint32_t rootId);

// Indices of the entries to end, leaves before the processes that could start them again; the
// roots themselves (not in the result) go last. An entry is accepted under an accepted parent only
// if it was opened and either is in the root's job, or its handle names that parent as its creator
// and it is no older than that parent. Whatever is listed under a rejected or unopened entry is
// left alone as well (what of it is in the job, the job's own end reaches).
[[nodiscard]] std::vector<std::size_t> endOrder(std::span<const ProcessEntry> table, std::span<const TreeRoot> roots);
[[nodiscard]] std::vector<std::size_t> endOrder(std::span<const ProcessEntry> table, TreeRoot root);

// Indices of the running processes listed under the root, directly or through other listed
// processes, that may be strangers: not in the root's job, and not accepted by endOrder (older than
// its listed parent, its handle naming another creator, listed under such a process or under one
// that is gone, or not opened to tell). A tool that ends a tree by the list alone (taskkill /T)
// reaches every listed process, so it may run only when there are none. One that is gone is none.
[[nodiscard]] std::vector<std::size_t> possibleStrangers(std::span<const ProcessEntry> table, TreeRoot root);

// Whether a tool that goes by the list alone may run: the list was read whole (`listWhole`: the
// system neither failed to give it nor cut it short) and possibleStrangers finds none in it. A list
// that could not be read whole says nothing of what it left out, so it never lets such a tool run.
[[nodiscard]] bool listsOnlyOwnDescendants(std::span<const ProcessEntry> table, bool listWhole, TreeRoot root);

}  // namespace quelvin
