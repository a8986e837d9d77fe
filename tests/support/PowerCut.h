#pragma once
// A small ext4 file system on a loop device, and a power cut of it: the
// shutdown ioctl drops whatever was not flushed, then a remount shows what a
// machine would find after it came back. Needs root and a free loop device.

#include <optional>
#include <string>

namespace scrivlet::testing {

class LoopFileSystem {
public:
    // A mounted, empty file system of sizeMiB; nothing, with the reason in
    // whyNot, where this machine cannot give one (not root, no loop device).
    static std::optional<LoopFileSystem> make(std::string* whyNot, int sizeMiB = 64);
    ~LoopFileSystem();
    LoopFileSystem(LoopFileSystem&& other) noexcept;
    LoopFileSystem& operator=(LoopFileSystem&&) = delete;
    LoopFileSystem(const LoopFileSystem&) = delete;

    const std::string& path() const { return mountPoint_; }
    std::string file(const std::string& name) const { return mountPoint_ + "/" + name; }

    // The power goes: with flushJournal the journal is written first (what a
    // machine that lost power after the journal's commit keeps), without it
    // everything not yet flushed is lost. Then unmounted and mounted again.
    // Every file still open on the file system must be closed first.
    void cutPowerAndRemount(bool flushJournal);

private:
    LoopFileSystem(std::string work, std::string image, std::string mountPoint);
    std::string work_, image_, mountPoint_;
};

}  // namespace scrivlet::testing
