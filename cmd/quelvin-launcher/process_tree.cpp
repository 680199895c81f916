#include "process_tree.hpp"

#include <tlhelp32.h>

#include <algorithm>
#include <vector>

#include "unique.hpp"

namespace quelvin {
namespace {

struct Link {
    DWORD id;
    DWORD parent;
};

struct Member {
    DWORD id = 0;
    ULONGLONG created = 0;
    // Held from the creation-time check until TerminateProcess: while it is open the id cannot pass
    // to an unrelated process.
    unique_handle process;
};

bool creationTime(HANDLE process, ULONGLONG& out) noexcept {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return false;
    out = ULONGLONG{created.dwHighDateTime} << 32 | created.dwLowDateTime;
    return true;
}

bool open(DWORD id, Member& out) noexcept {
    unique_handle process{
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id)};
    ULONGLONG created = 0;
    if (!process || !creationTime(process.get(), created)) return false;
    out = {id, created, std::move(process)};
    return true;
}

std::vector<Link> parentLinks() noexcept {
    std::vector<Link> links;
    unique_hfile snapshot{CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)};
    if (!snapshot) return links;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry))
        links.push_back({entry.th32ProcessID, entry.th32ParentProcessID});
    return links;
}


// Ends the descendants of tree[0], leaves first, then tree[0] itself.
void endTree(std::vector<Member>& tree) noexcept {
    // Taken after the root is held, so every parent id that matches the root really is the root.
    const std::vector<Link> links = parentLinks();
    // Breadth first: each process lands after its parent, so walking the list backwards ends
    // leaves before the processes that could start them again.
    for (size_t i = 0; i < tree.size(); ++i) {
        for (const Link& link : links) {
            if (link.parent != tree[i].id) continue;
            // Ids already taken close cycles, including the idle process that is its own parent.
            if (std::ranges::any_of(tree, [&](const Member& m) { return m.id == link.id; })) continue;
            Member child;
            // Windows keeps a parent id after the parent ends and reuses ids, so a process older
            // than its "parent" descends from an earlier owner of that id and is not ours.
            if (open(link.id, child) && child.created >= tree[i].created) tree.push_back(std::move(child));
        }
    }
    for (auto member = tree.rbegin(); member != tree.rend(); ++member)
        if (member->process) TerminateProcess(member->process.get(), 1);
}

}  // namespace

bool endProcessTree(DWORD root) noexcept {
    std::vector<Member> tree(1);
    if (!open(root, tree[0])) return false;
    endTree(tree);
    return true;
}

void endProcessTree(HANDLE root, DWORD rootId) noexcept {
    std::vector<Member> tree(1);
    tree[0].id = rootId;
    if (!creationTime(root, tree[0].created)) return;
    endTree(tree);
    TerminateProcess(root, 1);  // fails harmlessly on a root that has already ended
}

}  // namespace quelvin
