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
// not reused, so the processes listed under it are still its own.
struct TreeRoot {
    std::uint32_t id = 0;
    std::uint64_t created = 0;
};

// Indices of the entries listed under `rootId`, directly or through other entries, breadth first,
// each once and never the root itself. These are the processes worth opening: a superset of what
// endOrder accepts, since the list alone proves nothing.
[[nodiscard]] std::vector<std::size_t> candidatesUnder(std::span<const ProcessEntry> table, std::uint32_t rootId);

// Indices of the entries to end, leaves before the processes that could start them again; the
// root itself (not in the result) goes last. An entry is accepted under an accepted parent only if
// it was opened, its handle names that parent as its creator, and it is no older than that parent.
// Whatever is listed under a rejected or unopened entry is left alone as well.
[[nodiscard]] std::vector<std::size_t> endOrder(std::span<const ProcessEntry> table, TreeRoot root);

// Whether every process listed under the root, directly or through other listed processes, is one
// that endOrder accepts. A tool that ends a tree by the list alone (taskkill /T) reaches every
// listed process, so it may run only then: a process that is older than its listed parent, whose
// handle names another creator, or that could not be opened to tell, may be a stranger. One that
// is gone is none; what is listed under it still counts.
[[nodiscard]] bool listsOnlyOwnDescendants(std::span<const ProcessEntry> table, TreeRoot root);

}  // namespace quelvin
