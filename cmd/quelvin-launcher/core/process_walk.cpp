#include "core/process_walk.hpp"

#include <algorithm>
#include <ranges>

namespace quelvin {
namespace {

// A tree member found so far: its id and creation time, and its entry (none for a root).
struct Member {
    std::uint32_t id;
    std::uint64_t created;
    std::optional<std::size_t> entry;
};

bool taken(const std::vector<Member>& members, std::uint32_t id) noexcept {
    return std::ranges::any_of(members, [id](const Member& m) { return m.id == id; });
}

// Whether `entry`, listed under the member `parent`, is that member's own.
bool descendsFrom(const ProcessEntry& entry, const Member& parent) noexcept {
    if (!entry.held) return false;
    // The system put it in the job, which only the root's descendants join: whatever the clock
    // said when it was created, and whichever member it was listed under.
    if (entry.held->inJob) return true;
    // The list may describe an earlier owner of the id; the handle describes this process.
    if (entry.held->parentId != parent.id) return false;
    // A process older than its parent descends from an earlier owner of the parent's id.
    return entry.held->created >= parent.created;
}

}  // namespace

std::vector<std::size_t> candidatesUnder(std::span<const ProcessEntry> table, std::span<const TreeRoot> roots) {
    std::vector<std::uint32_t> ids;
    for (const TreeRoot& root : roots) ids.push_back(root.id);
    std::vector<std::size_t> found;
    // Each id joins once, so cycles of reused ids (the idle process is its own parent) end the walk.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        for (std::size_t e = 0; e < table.size(); ++e) {
            const ProcessEntry& entry = table[e];
            if (entry.listedParentId != ids[i] || std::ranges::find(ids, entry.id) != ids.end()) continue;
            ids.push_back(entry.id);
            found.push_back(e);
        }
    }
    return found;
}

std::vector<std::size_t> candidatesUnder(std::span<const ProcessEntry> table, std::uint32_t rootId) {
    const TreeRoot root{rootId, 0};
    return candidatesUnder(table, std::span<const TreeRoot>(&root, 1));
}

std::vector<std::size_t> endOrder(std::span<const ProcessEntry> table, std::span<const TreeRoot> roots) {
    std::vector<Member> members;
    for (const TreeRoot& root : roots)
        if (!taken(members, root.id)) members.push_back({root.id, root.created, std::nullopt});
    // Breadth first: each member lands after its parent, so the reverse ends leaves first.
    for (std::size_t i = 0; i < members.size(); ++i) {
        const Member parent = members[i];
        for (std::size_t e = 0; e < table.size(); ++e) {
            const ProcessEntry& entry = table[e];
            if (entry.listedParentId != parent.id || !entry.held || taken(members, entry.id) ||
                !descendsFrom(entry, parent))
                continue;
            members.push_back({entry.id, entry.held->created, e});
        }
    }
    std::vector<std::size_t> order;
    for (const Member& member : members | std::views::reverse)
        if (member.entry) order.push_back(*member.entry);
    return order;
}

std::vector<std::size_t> endOrder(std::span<const ProcessEntry> table, TreeRoot root) {
    return endOrder(table, std::span<const TreeRoot>(&root, 1));
}

std::vector<std::size_t> possibleStrangers(std::span<const ProcessEntry> table, TreeRoot root) {
    const std::vector<std::size_t> accepted = endOrder(table, root);
    std::vector<std::size_t> strangers;
    for (std::size_t e : candidatesUnder(table, root.id)) {
        const ProcessEntry& entry = table[e];
        if (entry.gone || (entry.held && entry.held->inJob) || std::ranges::find(accepted, e) != accepted.end())
            continue;
        strangers.push_back(e);
    }
    return strangers;
}

bool listsOnlyOwnDescendants(std::span<const ProcessEntry> table, bool listWhole, TreeRoot root) {
    return listWhole && possibleStrangers(table, root).empty();
}

}  // namespace quelvin
