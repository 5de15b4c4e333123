/*
 * Writes an output under a temporary name in the target's own folder and gives it the target name
 * only once it is complete, never replacing an existing file. The constructor creates the
 * temporary, the caller fills and syncs it, and commit() publishes it by hard link, or by an
 * exclusive copy where links are unavailable, then syncs the folder. The destructor removes the
 * temporary name whether or not commit() ran. Failures leave as OS errors, and each fault hook is
 * asked just before the step it stands for.
 */
#include "publish.hpp"

#include "file_io.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace drp_edits::detail {

namespace {

constexpr std::size_t COPY_PIECE = 1u << 20;

// The error numbers with which link(2) says the file system has no hard links here.
bool links_unsupported(int error) {
    // EEXIST is deliberately absent: an existing target must end the publication, not lead to the
    // copy.
    return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EXDEV;
}

void remove_quietly(const std::filesystem::path& path) noexcept {
    ::unlink(path.c_str());
}

// A bare "out.drp" has an empty parent path, which cannot be opened as a folder, so "." stands in
// for it.
std::filesystem::path folder_of(const std::filesystem::path& path) {
    const std::filesystem::path folder = path.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

// The exclusive copy: only a target that this call created is ever removed.
void copy_exclusive(const std::filesystem::path& temporary, const std::filesystem::path& target) {
    core::UniqueFd source(::open(temporary.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source) {
        core::throw_os_error(errno, temporary);
    }
    if (const int failure = injected_fault(FileStep::copy_create); failure != 0) {
        core::throw_os_error(failure, target);
    }
    core::UniqueFd output(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!output) {
        core::throw_os_error(errno, target);
    }
    // From here the target is ours: any way out but the end removes it again.
    struct RemoveUnlessKept {
        const std::filesystem::path& path;
        bool keep = false;
        ~RemoveUnlessKept() {
            if (!keep) {
                remove_quietly(path);
            }
        }
    } created{target};
    std::vector<char> buffer(COPY_PIECE);
    for (;;) {
        const ssize_t got = ::read(source.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            core::throw_os_error(errno, temporary);
        }
        if (got == 0) {
            break;
        }
        // Only the `got` bytes just read are passed on, since a read may fill less than the
        // buffer.
        if (const int failure =
                write_fully(output.get(), buffer.data(), static_cast<std::size_t>(got));
            failure != 0) {
            core::throw_os_error(failure, target);
        }
    }
    // Synced while `keep` is still false, so a copy that may not have reached the disk is removed
    // again.
    if (const int failure = sync_file(output.get()); failure != 0) {
        core::throw_os_error(failure, target);
    }
    output.close();
    created.keep = true;
}

} // namespace

// Made absolute first so that a relative and an absolute spelling compare equal; the weak form
// also accepts a target that does not exist yet. Two hard links to one file still count as
// different.
bool same_resolved_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    return core::with_os_errors([&] {
        return std::filesystem::weakly_canonical(std::filesystem::absolute(a)) ==
               std::filesystem::weakly_canonical(std::filesystem::absolute(b));
    });
}

void publish_new_file(const std::filesystem::path& temporary, const std::filesystem::path& target) {
    int failure = injected_fault(FileStep::link);
    // link(2) fails if the target name exists, so check and creation are one atomic step.
    if (failure == 0 && ::link(temporary.c_str(), target.c_str()) != 0) {
        failure = errno;
    }
    if (failure == 0) {
        return;
    }
    if (!links_unsupported(failure)) {
        core::throw_os_error(failure, target);
    }
    copy_exclusive(temporary, target);
}

PendingOutput::PendingOutput(const std::filesystem::path& target) : m_target(target) {
    const std::filesystem::path folder = folder_of(target);
    const std::string name = target.filename().string();
    for (int attempt = 0;; ++attempt) {
        const std::filesystem::path candidate =
            folder / (name + "." + core::uuid4_hex().substr(0, 12) + ".partial");
        if (const int failure = injected_fault(FileStep::create); failure != 0) {
            core::throw_os_error(failure, candidate);
        }
        m_fd.reset(::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (m_fd) {
            // Only a name this object created is ever removed by it.
            m_temporary = candidate;
            return;
        }
        // Only a name collision is retried, with a fresh random part: attempts 0 to 100 make 101
        // names before EEXIST is raised.
        if (errno != EEXIST || attempt >= 100) {
            core::throw_os_error(errno, candidate);
        }
    }
}

PendingOutput::~PendingOutput() {
    // After a commit by link the target is a second name for the same data, so unlinking the
    // temporary leaves it intact.
    m_fd.reset();
    if (!m_temporary.empty()) {
        remove_quietly(m_temporary);
    }
}

void PendingOutput::commit() {
    publish_new_file(m_temporary, m_target);
    if (const int failure = injected_fault(FileStep::sync_folder); failure != 0) {
        remove_quietly(m_target);
        core::throw_os_error(failure, folder_of(m_target));
    }
    try {
        core::sync_directory(folder_of(m_target));
    } catch (const core::OSError&) {
        // Reached only after publish_new_file returned, so the target removed here is the one this
        // call created.
        remove_quietly(m_target);
        throw;
    }
    m_committed = true;
}

} // namespace drp_edits::detail
