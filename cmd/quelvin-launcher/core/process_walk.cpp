#include "core/process_walk.hpp"

#include <algorithm>
#include <ranges>

namespace quelvin {
namespace {

// A tree member found so far: its id and creation time, and its entry (none for the root).
struct Member {
    std::uint32_t id;
    std::uint64_t created;
    std::optional<std::size_t> entry;
};

bool taken(const std::vector<Member>& members, std::uint32_t id) noexcept {
    return std::ranges::any_of(members, [id](const Member& m) { return m.id == id; });
}

}  // namespace

std::vector<std::size_t> candidatesUnder(std::span<const ProcessEntry> table, std::uint32_t rootId) {
    std::vector<std::uint32_t> ids{rootId};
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

std::vector<std::size_t> endOrder(std::span<const ProcessEntry> table, TreeRoot root) {
    std::vector<Member> members{{root.id, root.created, std::nullopt}};
    // Breadth first: each member lands after its parent, so the reverse ends leaves first.
    for (std::size_t i = 0; i < members.size(); ++i) {
        const Member parent = members[i];
        for (std::size_t e = 0; e < table.size(); ++e) {
            const ProcessEntry& entry = table[e];
            if (entry.listedParentId != parent.id || taken(members, entry.id) || !entry.held) continue;
            // The list may describe an earlier owner of the id; the handle describes this process.
            if (entry.held->parentId != parent.id) continue;
            // A process older than its parent descends from an earlier owner of the parent's id.
            if (entry.held->created < parent.created) continue;
            members.push_back({entry.id, entry.held->created, e});
        }
    }
    std::vector<std::size_t> order;
    for (const Member& member : members | std::views::reverse)
        if (member.entry) order.push_back(*member.entry);
    return order;
}

bool listsOnlyOwnDescendants(std::span<const ProcessEntry> table, TreeRoot root) {
    // Both follow the listed parent links from the root and take each id once, endOrder only drops,
    // and it never takes a gone entry (it has no held facts): the same count means the same
    // processes.
    const auto candidates = candidatesUnder(table, root.id);
    const auto running = std::ranges::count_if(candidates, [&](std::size_t e) { return !table[e].gone; });
    return endOrder(table, root).size() == static_cast<std::size_t>(running);
}

}  // namespace quelvin
