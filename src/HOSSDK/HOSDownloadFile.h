// HOSDownloadFile: where one attempt of a download to a file writes the
// body, and how the body reaches its destination.
//
// The destination keeps what it holds until place() is called, which the
// networking layer does only once every byte came and every check passed;
// a failed or killed download leaves it as it was. The body is written to a
// file without a name in the destination's folder and given one only in
// place(), then renamed over the destination; a process killed before that
// leaves nothing behind (but in the moment between that name and the
// rename). Where the file system cannot make a file without a name, the
// body goes under a new name nobody can foresee, made for it alone, which a
// process killed mid-way leaves behind. Nothing sweeps such names: none is
// derived from the destination, so another user can neither take one first
// nor have a download remove a file of theirs.
//
// Where the destination must stay the same file (it has other names, or a
// replacement could not keep its owner, group, ACL or extended attributes,
// or no file can be made in its folder), the body waits in a file without
// a name of this process's own (in the temporary folder when not beside the
// destination) and is copied into the destination in place(), room for it
// asked first.
//
// The destination's own rules hold as for a write to it: a relative one is
// taken from the current folder at open(); a link is followed, dangling or
// not, and stays, but only where the kernel would follow it for this
// process's own open with links in shared folders guarded, whatever the
// machine's setting (fs.protected_symlinks): another user's link in a
// sticky, world-writable folder not theirs fails the download with
// Permission denied. Such a link, a link loop, and a file this process may
// not write, fail the download at open() and stay as they were. The file
// the body waits in is open to nobody the destination keeps out; a
// replacement gives exactly the access the destination gave: its owner,
// group, mode, ACL and extended attributes (but its capabilities, which a
// write gives up too), never more at any moment.
//
// A destination that is no regular file (a pipe, a device) is written as
// the bytes come: there is nothing there to keep. Its open never waits for
// a reader (a pipe nobody reads fails at once); a write it does not take is
// waited for until abandon() or, when set, until it took no byte for the
// time-out; a reader gone away fails the write, never the process. Such a
// destination cannot take its bytes back: once it took one, the download is
// not sent again (takenForGood()).
//
// Not locked: one request's callbacks use it, one at a time; the abandon
// flag it is given alone may be set from any thread. Its end closes what it
// opened and removes what was not put in place.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Error.h"

namespace pellix {

class HOSDownloadFile {
public:
    // `destination`: the path the caller named. `abandoned` outlives this
    // object. `timeout`: seconds a pipe or device may take no byte, 0 for
    // ever.
    HOSDownloadFile(std::string destination, const std::atomic<bool>& abandoned, double timeout);
    ~HOSDownloadFile();
    HOSDownloadFile(const HOSDownloadFile&) = delete;
    HOSDownloadFile& operator=(const HOSDownloadFile&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    // Makes the folder when it is missing and opens what the body is written
    // to. Client code 2 ("Can't create dir at", "Can't create file at", "no
    // process has the pipe open for reading", or the system's reason) when
    // it cannot be.
    platform::ErrorPtr open();
    // All of it, or client code 2 (code 5 when abandon ended a wait).
    platform::ErrorPtr write(const std::uint8_t* data, std::size_t length);
    // Every byte came: opens the file when no chunk did (an empty object),
    // and for a pipe or device closes it; client code 2 when that fails.
    platform::ErrorPtr finish();
    // Puts the finished body in place (see the class comment); client code
    // 2 when that fails. Nothing to do for a pipe or device.
    platform::ErrorPtr place();
    // Whether the destination took a byte it cannot give back: a pipe or a
    // device that was written.
    bool takenForGood() const { return direct_ && taken_ > 0; }

private:
    enum class Way { Direct, Replace, CopyIn };

    // Walks the destination to the folder and name of the file it leads to
    // (folder_, name_), making its missing folders; a link in a sticky,
    // world-writable folder that is neither this user's nor the folder
    // owner's fails it (Permission denied), as the kernel's guard of such
    // links would whether it is on or not, and so do 40 links (ELOOP).
    platform::ErrorPtr resolve();
    platform::ErrorPtr openDirect();
    // Opens a file of this process's own for the body, to be copied into the
    // destination: beside it when it can be, else in the temporary folder.
    platform::ErrorPtr openPrivate();
    platform::ErrorPtr waitForDestination(std::chrono::steady_clock::time_point since);
    platform::ErrorPtr placeByRename();
    platform::ErrorPtr placeByCopy();
    platform::ErrorPtr writeError(const char* what, int error) const;
    void drop();

    const std::string destination_;
    const std::atomic<bool>& abandoned_;
    const double timeout_;
    Way way_ = Way::Direct;
    int fd_ = -1;
    // Direct: the destination itself, open non-blocking when it is no
    // regular file.
    bool direct_ = false;
    bool waits_ = false;
    std::uint64_t taken_ = 0;
    // Where the destination leads, its links followed: the folder (open for
    // walking only) and the file's name there. Replace: the name in that
    // folder the body was made under where the file system has no file
    // without a name.
    int folder_ = -1;
    std::string name_, named_;
};

}  // namespace pellix
