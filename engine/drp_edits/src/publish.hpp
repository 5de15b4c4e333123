// Publishing a finished file under a new name without ever replacing an existing one.
#pragma once

#include "core/handles.hpp"

#include <filesystem>

namespace drp_edits::detail {

// True when `a` and `b`, each made absolute with symbolic links resolved (as far as they
// exist), name the same path. Raises OSError kinds.
bool same_resolved_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Makes the finished file `temporary` appear under `target` without replacing anything:
// a hard link, or on a file system without links an exclusive copy written, flushed and
// synced (a copy that fails is removed again). Raises FileExistsError when `target`
// exists and the OSError kind of any other failure.
void publish_new_file(const std::filesystem::path& temporary, const std::filesystem::path& target);

// A new file that is built under a temporary name beside its target and published only by
// commit(). The temporary name is removed on every way out; a failed or missing commit
// leaves nothing at the target that this object created.
class PendingOutput {
public:
    // Creates "<target name>.<random>.partial" exclusively (mode 0600) in the target's
    // folder, open for writing. Raises OSError kinds.
    explicit PendingOutput(const std::filesystem::path& target);
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;
    ~PendingOutput();

    const std::filesystem::path& temporary() const noexcept { return m_temporary; }
    const std::filesystem::path& target() const noexcept { return m_target; }
    // The open descriptor of the temporary file (once).
    core::UniqueFd take_fd() noexcept { return std::move(m_fd); }
    // Publishes the finished temporary file under the target (publish_new_file) and syncs
    // the target's folder, so the new name survives a power loss. A failure removes what
    // this call created and passes on.
    void commit();
    bool committed() const noexcept { return m_committed; }

private:
    std::filesystem::path m_target;
    std::filesystem::path m_temporary;
    core::UniqueFd m_fd;
    bool m_committed = false;
};

} // namespace drp_edits::detail
