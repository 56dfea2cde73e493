// Downloads into a file against the stand-in: the file on disk must hold
// exactly the object, empty objects included, and a disk that cannot take
// the bytes fails the download with the client's file-write error instead of
// leaving a short file behind a success. What the destination allows a write
// to it (its links, permissions, other names and owner) holds as well.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/syscall.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "HOSSDK/HOSErrors.h"
#include "HOSSDK/NSMutableData+HOS_CRC.h"
#include "support/RefuseSyscall.h"
#include "StandIn.h"

namespace pellix::test {
namespace {

class DownloadFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        configuration->setCrc64Verifiable(true);
        client = clientOf(standIn, configuration);
    }

    void putOK(const std::string& key, const platform::Bytes& data) {
        auto task = waitFor(client->putObject(putRequest(key, data)));
        ASSERT_FALSE(task->error()) << task->error()->description();
    }

    HOSTaskPtr download(const std::string& key, const std::string& path) {
        auto request = getRequest(key);
        request->setDownloadToFileURL(platform::URL::fileURL(path));
        return waitFor(client->getObject(request));
    }

    StandIn standIn;
    LoopbackResolver resolver;
    std::shared_ptr<HOSClientConfiguration> configuration = std::make_shared<HOSClientConfiguration>();
    std::unique_ptr<HOSClient> client;
    TempDir dir;
};

TEST_F(DownloadFileTest, EmptyObjectLeavesExactlyAnEmptyFile) {
    putOK("empty", {});
    struct Case {
        const char* name;
        const char* file;
        const char* before;  // null: no file there yet
    };
    const Case cases[] = {
        {"replaces an older file", "old.bin", "stale bytes of an earlier download"},
        {"creates a missing file", "fresh.bin", nullptr},
        {"creates missing folders", "new/folder/fresh.bin", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.file);
        if (c.before) writeFile(path, c.before);
        auto task = download("empty", path);
        ASSERT_FALSE(task->error()) << task->error()->description();
        ASSERT_TRUE(std::filesystem::exists(path));
        EXPECT_EQ(std::filesystem::file_size(path), 0u);
    }

    // The callback-style form ends the same way.
    const std::string path = dir.file("wrapped.bin");
    writeFile(path, "old");
    std::promise<bool> done;
    client->downloadToFileFromBucket(kBucket, "empty", path, [&](bool ok, platform::ErrorPtr) { done.set_value(ok); },
                                     nullptr);
    auto outcome = done.get_future();
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(outcome.get());
    EXPECT_EQ(readFile(path), "");
}

// The download is written beside the file it replaces and renamed over it:
// that file's permissions stay, and a link stays a link, the file it names
// taking the bytes.
TEST_F(DownloadFileTest, AReplacedFileKeepsItsModeAndALinkStaysALink) {
    const auto data = patternBytes(5000, 4);
    putOK("object", data);
    const std::string real = dir.file("real.bin"), link = dir.file("link.bin");
    writeFile(real, "older");
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    std::filesystem::create_symlink(real, link);
    auto task = download("object", link);
    ASSERT_FALSE(task->error()) << task->error()->description();
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_TRUE(readFile(real) == std::string(data.begin(), data.end()));
    struct stat st {};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A relative destination is taken from the current folder, a bare name
// naming a file there as `./name` does; a link to itself fails the download
// as an open of it would (ELOOP) and stays as it is.
TEST_F(DownloadFileTest, ARelativeDestinationIsTakenFromTheCurrentFolder) {
    const auto data = patternBytes(5000, 5);
    const std::string bytes(data.begin(), data.end());
    putOK("object", data);
    struct InFolder {
        explicit InFolder(const std::string& folder) { EXPECT_EQ(::chdir(folder.c_str()), 0); }
        ~InFolder() { EXPECT_EQ(::chdir(before.c_str()), 0); }
        const std::string before = std::filesystem::current_path().string();
    } inFolder(dir.path());
    struct Row {
        const char* destination;
        const char* older;  // null: no file there yet
        bool selfLink;
    };
    const Row rows[] = {
        {"rel.bin", nullptr, false},
        {"older.bin", "older", false},
        {"./dot.bin", nullptr, false},
        {"./older-dot.bin", "older", false},
        {"sub/rel.bin", nullptr, false},
        {"self.bin", nullptr, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.destination);
        const std::string file = dir.file(row.destination);
        if (row.older) writeFile(file, row.older);
        if (row.selfLink) std::filesystem::create_symlink("self.bin", file);
        auto task = download("object", row.destination);
        if (!row.selfLink) {
            ASSERT_FALSE(task->error()) << task->error()->description();
            EXPECT_TRUE(readFile(file) == bytes);
            continue;
        }
        ASSERT_TRUE(task->error()) << "the download through a link loop did not fail";
        EXPECT_EQ(task->error()->code(), HOSClientErrorCodeFileCannotWrite) << task->error()->description();
        const auto* message = task->error()->userInfo().find(HOSErrorMessageKey);
        EXPECT_NE((message ? message->description() : "").find(std::strerror(ELOOP)), std::string::npos)
            << task->error()->description();
        std::error_code ec;
        EXPECT_TRUE(std::filesystem::is_symlink(file, ec));
        EXPECT_EQ(std::filesystem::read_symlink(file, ec), "self.bin");
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"dot.bin", "older-dot.bin", "older.bin", "rel.bin", "self.bin", "sub"}));
}

// Who may read or write a file, as the kernel decides it: `uid` (group
// `gid` alone) opening `path` for reading and for writing, from a child
// process that takes that user's ids. "rw", "r-", "-w" or "--".
std::string accessOf(const std::string& path, uid_t uid, gid_t gid) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) _exit(100);
        const int readable = ::open(path.c_str(), O_RDONLY | O_NOCTTY);
        const int writable = ::open(path.c_str(), O_WRONLY | O_NOCTTY);
        _exit((readable >= 0 ? 1 : 0) | (writable >= 0 ? 2 : 0));
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) > 3)
        return "(no answer)";
    const int bits = WEXITSTATUS(status);
    return std::string(bits & 1 ? "r" : "-") + (bits & 2 ? "w" : "-");
}

// The access ACL of `path` as text, or what went wrong.
std::string aclOf(const std::string& path) {
    acl_t acl = ::acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
    if (!acl) return std::string("(no ACL: ") + std::strerror(errno) + ")";
    char* text = ::acl_to_text(acl, nullptr);
    std::string out = text ? text : "(no text)";
    ::acl_free(text);
    ::acl_free(acl);
    return out;
}

// The user.* extended attributes of `path`, name and value.
std::map<std::string, std::string> userAttributesOf(const std::string& path) {
    std::map<std::string, std::string> found;
    char names[4096];
    const ssize_t length = ::listxattr(path.c_str(), names, sizeof names);
    for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        const std::string name = names + at;
        if (name.rfind("user.", 0) != 0) continue;
        char value[4096];
        const ssize_t size = ::getxattr(path.c_str(), name.c_str(), value, sizeof value);
        found[name] = size < 0 ? "(unreadable)" : std::string(value, static_cast<std::size_t>(size));
    }
    return found;
}

// The file that takes a destination's place gives exactly the access the
// old one gave: its ACL (named users, a deny entry, the mask, what a
// folder's default ACL gave it) and its extended attributes come along,
// and no other user may read or write it who could not before. Run as root
// with the files owned by root and group `nogroup`, whose member `nobody`
// is kept out; `daemon` is named in the ACLs.
TEST_F(DownloadFileTest, AReplacedFileKeepsItsACLAndExtendedAttributes) {
    if (::geteuid() != 0) GTEST_SKIP() << "checking other users' access takes root here";
    const auto data = patternBytes(40000, 9);
    const std::string bytes(data.begin(), data.end());
    putOK("object", data);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    constexpr gid_t kNogroup = 65534;
    struct User {
        const char* name;
        uid_t uid;
        gid_t gid;
    };
    const User users[] = {{"daemon", 1, 1}, {"nobody", 65534, kNogroup}, {"bin", 2, 2}};
    struct Row {
        const char* name;
        mode_t mode;             // 0: what the folder's default ACL gives
        const char* acl;         // the file's, or null
        const char* folderAcl;   // the folder's default ACL, or null
        const char* tag;         // user.tag, or null
    };
    const Row rows[] = {
        {"a named user and a mask", 0600, "u::rw-,u:daemon:rw-,g::---,m::rw-,o::---", nullptr, nullptr},
        {"a deny entry for a named user", 0644, "u::rw-,u:nobody:---,u:daemon:r--,g::r--,m::r--,o::r--", nullptr,
         nullptr},
        {"a file in a folder with a default ACL", 0, nullptr,
         "u::rwx,u:daemon:r--,u:bin:rw-,g::---,m::rw-,o::---", nullptr},
        {"an extended attribute", 0640, nullptr, nullptr, "blue"},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string folder = dir.file("acl" + std::to_string(n++));
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        if (row.folderAcl) {
            acl_t acl = ::acl_from_text(row.folderAcl);
            ASSERT_TRUE(acl);
            const int set = ::acl_set_file(folder.c_str(), ACL_TYPE_DEFAULT, acl);
            ::acl_free(acl);
            if (set != 0) GTEST_SKIP() << "no ACLs on this file system: " << std::strerror(errno);
        }
        const std::string file = folder + "/photo.bin";
        writeFile(file, "older");
        ASSERT_EQ(::chown(file.c_str(), 0, kNogroup), 0);
        if (row.mode != 0) {
            ASSERT_EQ(::chmod(file.c_str(), row.mode), 0);
        }
        if (row.acl) {
            acl_t acl = ::acl_from_text(row.acl);
            ASSERT_TRUE(acl);
            const int set = ::acl_set_file(file.c_str(), ACL_TYPE_ACCESS, acl);
            ::acl_free(acl);
            if (set != 0) GTEST_SKIP() << "no ACLs on this file system: " << std::strerror(errno);
        }
        if (row.tag && ::setxattr(file.c_str(), "user.tag", row.tag, std::strlen(row.tag), 0) != 0)
            GTEST_SKIP() << "no user extended attributes on this file system: " << std::strerror(errno);
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        const std::string aclBefore = aclOf(file);
        const auto attributesBefore = userAttributesOf(file);
        std::map<std::string, std::string> accessBefore;
        for (const auto& user : users) accessBefore[user.name] = accessOf(file, user.uid, user.gid);

        auto task = download("object", file);
        ASSERT_FALSE(task->error()) << task->error()->description();
        EXPECT_TRUE(readFile(file) == bytes);
        struct stat after {};
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(aclOf(file), aclBefore);
        EXPECT_EQ(userAttributesOf(file), attributesBefore);
        for (const auto& user : users) EXPECT_EQ(accessOf(file, user.uid, user.gid), accessBefore[user.name]) << user.name;
    }
}

constexpr const char* kNoNewAttributes = "PELLIX_HOS_NO_NEW_ATTRIBUTES";

// Downloads to the file it is given where no file may be given an extended
// attribute, an ACL included (EOPNOTSUPP), as on a file system that keeps
// those it has but takes no new ones.
TEST(DownloadFileChild, WithoutNewAttributes) {
    const char* file = std::getenv(kNoNewAttributes);
    if (!file) GTEST_SKIP() << "runs as a child of DownloadFileTest";
    ASSERT_TRUE(test::refuseSyscall(SYS_fsetxattr, 4, 0, test::ArgMatch::kEquals, EOPNOTSUPP));
    LoopbackResolver resolver;
    HOSClient client(std::getenv("PELLIX_HOS_NO_NEW_ATTRIBUTES_ENDPOINT"),
                     std::make_shared<HOSPlainTextAKSKPairCredentialProvider>(
                         std::getenv("PELLIX_HOS_NO_NEW_ATTRIBUTES_KEY"),
                         std::getenv("PELLIX_HOS_NO_NEW_ATTRIBUTES_SECRET")),
                     std::make_shared<HOSClientConfiguration>());
    auto request = getRequest("object");
    request->setDownloadToFileURL(platform::URL::fileURL(file));
    auto task = waitFor(client.getObject(request));
    ASSERT_FALSE(task->error()) << task->error()->description();
}

// Where the replacement cannot be given the ACL and extended attributes,
// the file itself takes the bytes, and keeps them.
TEST_F(DownloadFileTest, AFileWhoseAccessCannotBeCopiedIsWrittenInPlace) {
    const auto data = patternBytes(40000, 10);
    putOK("object", data);
    const std::string file = dir.file("photo.bin");
    writeFile(file, "older");
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    acl_t acl = ::acl_from_text("u::rw-,u:daemon:rw-,g::---,m::rw-,o::---");
    ASSERT_TRUE(acl);
    const int set = ::acl_set_file(file.c_str(), ACL_TYPE_ACCESS, acl);
    ::acl_free(acl);
    if (set != 0) GTEST_SKIP() << "no ACLs on this file system: " << std::strerror(errno);
    if (::setxattr(file.c_str(), "user.tag", "blue", 4, 0) != 0)
        GTEST_SKIP() << "no user extended attributes on this file system: " << std::strerror(errno);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    const std::string aclBefore = aclOf(file);

    expectPassesInChild("DownloadFileChild.WithoutNewAttributes",
                        {{kNoNewAttributes, file},
                         {"PELLIX_HOS_NO_NEW_ATTRIBUTES_ENDPOINT", standIn.endpoint()},
                         {"PELLIX_HOS_NO_NEW_ATTRIBUTES_KEY", standIn.accessKeyId()},
                         {"PELLIX_HOS_NO_NEW_ATTRIBUTES_SECRET", standIn.accessKeySecret()}},
                        std::chrono::seconds(60));
    EXPECT_TRUE(readFile(file) == std::string(data.begin(), data.end()));
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(aclOf(file), aclBefore);
    EXPECT_EQ(userAttributesOf(file), (std::map<std::string, std::string>{{"user.tag", "blue"}}));
}

constexpr const char* kKilledChild = "PELLIX_HOS_KILLED_DOWNLOAD";

// The files downloads were written under that are still in `folder`.
std::vector<std::string> leftovers(const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().rfind(".hos-download-", 0) == 0)
            found.push_back(entry.path().filename().string());
    return found;
}

// The size of the largest file in `folder`, named or not, that process
// `pid` has open: what a download there wrote so far.
off_t bytesWrittenBy(pid_t pid, const std::string& folder) {
    off_t largest = 0;
    std::error_code ec;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
        const auto target = std::filesystem::read_symlink(entry.path(), ec);
        struct stat st {};
        if (!ec && target.string().rfind(folder + "/", 0) == 0 && ::stat(entry.path().c_str(), &st) == 0 &&
            S_ISREG(st.st_mode))
            largest = std::max(largest, st.st_size);
    }
    return largest;
}

// Acts as an unprivileged user while it lives. Run as root, where no
// permission check bites, the process takes the uid and gid of "nobody"
// (every thread of it, the library's included) and gives them back at the
// end; otherwise it is this process's own user already.
class AsUser {
public:
    static constexpr uid_t kNobody = 65534;
    static bool root() { return ::geteuid() == 0; }
    // Whom the files of a row belong to, to be that user's own.
    static uid_t uid() { return root() ? kNobody : ::geteuid(); }
    static gid_t gid() { return root() ? kNobody : ::getegid(); }
    static void own(const std::string& path) {
        if (root()) {
            EXPECT_EQ(::lchown(path.c_str(), uid(), gid()), 0) << path;
        }
    }

    AsUser() : switched_(root()) {
        if (switched_ && (::setegid(kNobody) != 0 || ::seteuid(kNobody) != 0)) {
            ::setegid(0);
            switched_ = false;
            failed_ = true;
        }
    }
    ~AsUser() {
        if (switched_) {
            EXPECT_EQ(::seteuid(0), 0);
            EXPECT_EQ(::setegid(0), 0);
        }
    }
    bool failed() const { return failed_; }

private:
    bool switched_;
    bool failed_ = false;
};

// A download to a file keeps what the destination allows a write to it: a
// link is followed, dangling or not, and stays; a file the user may not
// write fails the download and stays as it was; where no file can be made
// beside the destination, or a replacement would not be the same file (its
// other names, its owner), the file itself takes the bytes; a download
// killed mid-way leaves nothing in the folder. Permission rows run as an
// unprivileged user (see AsUser).
TEST_F(DownloadFileTest, TheDestinationsOwnRulesHold) {
    const auto data = patternBytes(70000, 6);
    const std::string bytes(data.begin(), data.end());
    putOK("object", data);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    namespace fs = std::filesystem;
    struct stat before {};
    auto contents = [](const std::string& path) {
        try {
            return readFile(path);
        } catch (const std::exception&) {
            return std::string("(no file)");
        }
    };
    auto inode = [](const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_ino;
    };
    struct Row {
        const char* name;
        bool asUser;
        // Makes the destination in the row's folder (the user's own, mode
        // 0755) and returns it.
        std::function<std::string(const std::string& folder)> prepare;
        bool fails;
        // What else holds once the download ended.
        std::function<void(const std::string& folder)> check;
    };
    const Row rows[] = {
        {"a dangling link", false,
         [](const std::string& folder) {
             fs::create_symlink("named.bin", folder + "/link.bin");
             return folder + "/link.bin";
         },
         false,
         [&](const std::string& folder) {
             EXPECT_TRUE(fs::is_symlink(folder + "/link.bin"));
             EXPECT_TRUE(contents(folder + "/named.bin") == bytes);
         }},
        {"a link to a link to a file in another folder", false,
         [](const std::string& folder) {
             fs::create_directory(folder + "/other");
             writeFile(folder + "/other/file.bin", "older");
             fs::create_symlink("file.bin", folder + "/other/inner.bin");
             fs::create_symlink("other/inner.bin", folder + "/link.bin");
             return folder + "/link.bin";
         },
         false,
         [&](const std::string& folder) {
             EXPECT_TRUE(fs::is_symlink(folder + "/link.bin"));
             EXPECT_TRUE(fs::is_symlink(folder + "/other/inner.bin"));
             EXPECT_TRUE(contents(folder + "/other/file.bin") == bytes);
             EXPECT_TRUE(leftovers(folder + "/other").empty());
         }},
        {"a file the user may not write", true,
         [&](const std::string& folder) {
             const std::string file = folder + "/read-only.bin";
             writeFile(file, "older");
             AsUser::own(file);
             EXPECT_EQ(::chmod(file.c_str(), 0444), 0);
             ::stat(file.c_str(), &before);
             return file;
         },
         true,
         [&](const std::string& folder) {
             const std::string file = folder + "/read-only.bin";
             EXPECT_TRUE(contents(file) == "older") << "the file was replaced";
             EXPECT_EQ(inode(file), before.st_ino);
         }},
        {"a file the user may write in a folder they may not", true,
         [&](const std::string& folder) {
             const std::string file = folder + "/file.bin";
             writeFile(file, "older");
             AsUser::own(file);
             before.st_ino = inode(file);
             EXPECT_EQ(::chmod(folder.c_str(), 0555), 0);
             return file;
         },
         false,
         [&](const std::string& folder) {
             EXPECT_EQ(::chmod(folder.c_str(), 0755), 0);
             EXPECT_EQ(inode(folder + "/file.bin"), before.st_ino);
         }},
        {"a file of another owner that the user may write", AsUser::root(),
         [&](const std::string& folder) {
             // Run as root, the file stays root's; otherwise there is no
             // other owner to give it, and the row shows the file kept
             // its own owner and group as it is replaced.
             const std::string file = folder + "/theirs.bin";
             writeFile(file, "older");
             EXPECT_EQ(::chmod(file.c_str(), 0666), 0);
             ::stat(file.c_str(), &before);
             return file;
         },
         false,
         [&](const std::string& folder) {
             struct stat after {};
             ASSERT_EQ(::stat((folder + "/theirs.bin").c_str(), &after), 0);
             EXPECT_EQ(after.st_uid, before.st_uid);
             EXPECT_EQ(after.st_gid, before.st_gid);
             EXPECT_EQ(after.st_mode & 07777, 0666u);
         }},
        {"a file with a second name", false,
         [](const std::string& folder) {
             writeFile(folder + "/file.bin", "older");
             fs::create_hard_link(folder + "/file.bin", folder + "/second.bin");
             return folder + "/file.bin";
         },
         false, [&](const std::string& folder) { EXPECT_TRUE(contents(folder + "/second.bin") == bytes); }},
        {"a name of the longest length allowed", false,
         [](const std::string& folder) {
             const std::string file = folder + "/" + std::string(251, 'n') + ".bin";
             writeFile(file, "older");
             return file;
         },
         false, nullptr},
        {"what a download killed mid-way left", false,
         [&](const std::string& folder) {
             const std::string file = folder + "/file.bin";
             writeFile(file, "older");
             putOK("slow", patternBytes(300000, 7));
             standIn.fault(R"({"match":{"op":"GetObject","key":"slow"},"chunkSize":1024,"chunkDelayMs":50})");
             Process child({"/proc/self/exe", "--gtest_filter=DownloadFileChild.WritesUntilKilled"},
                           {{kKilledChild, file},
                            {"PELLIX_HOS_KILLED_DOWNLOAD_ENDPOINT", standIn.endpoint()},
                            {"PELLIX_HOS_KILLED_DOWNLOAD_KEY", standIn.accessKeyId()},
                            {"PELLIX_HOS_KILLED_DOWNLOAD_SECRET", standIn.accessKeySecret()}});
             // Killed once it has written some of the body, wherever to.
             const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             while (bytesWrittenBy(child.pid(), folder) == 0 && child.running() &&
                    std::chrono::steady_clock::now() < end)
                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
             EXPECT_GT(bytesWrittenBy(child.pid(), folder), 0) << child.output() << child.errorOutput();
             ::kill(child.pid(), SIGKILL);
             child.wait();
             // Nothing of it shows: not even for the next download to remove.
             std::vector<std::string> names;
             for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
             EXPECT_EQ(names, std::vector<std::string>{"file.bin"});
             EXPECT_TRUE(contents(file) == "older") << "the file was replaced";
             return file;
         },
         false, nullptr},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string folder = dir.file("row" + std::to_string(n++));
        fs::create_directory(folder);
        AsUser::own(folder);
        const std::string destination = row.prepare(folder);
        HOSTaskPtr task;
        {
            std::optional<AsUser> user;
            if (row.asUser) user.emplace();
            if (user && user->failed()) GTEST_SKIP() << "cannot act as an unprivileged user here";
            task = download("object", destination);
        }
        const auto& error = task->error();
        if (row.fails && !error) {
            ADD_FAILURE() << "the download did not fail";
        } else if (row.fails) {
            EXPECT_EQ(error->domain(), HOSClientErrorDomain);
            EXPECT_EQ(error->code(), HOSClientErrorCodeFileCannotWrite);
            const auto* message = error->userInfo().find(HOSErrorMessageKey);
            EXPECT_NE((message ? message->description() : "").find("Permission denied"), std::string::npos)
                << error->description();
        } else if (error) {
            ADD_FAILURE() << error->description();
        } else {
            EXPECT_TRUE(contents(destination) == bytes);
        }
        if (row.check) row.check(folder);
        EXPECT_TRUE(leftovers(folder).empty());
    }
}

// Downloads into the file it is given until it is killed.
TEST(DownloadFileChild, WritesUntilKilled) {
    const char* file = std::getenv(kKilledChild);
    if (!file) GTEST_SKIP() << "runs as a child of DownloadFileTest";
    LoopbackResolver resolver;
    HOSClient client(std::getenv("PELLIX_HOS_KILLED_DOWNLOAD_ENDPOINT"),
                     std::make_shared<HOSPlainTextAKSKPairCredentialProvider>(
                         std::getenv("PELLIX_HOS_KILLED_DOWNLOAD_KEY"), std::getenv("PELLIX_HOS_KILLED_DOWNLOAD_SECRET")),
                     std::make_shared<HOSClientConfiguration>());
    auto request = getRequest("slow");
    request->setDownloadToFileURL(platform::URL::fileURL(file));
    waitFor(client.getObject(request));
}

constexpr const char* kNoUnnamedFiles = "PELLIX_HOS_NO_UNNAMED_FILES";

// From here on no thread of this process can make a file without a name
// (EOPNOTSUPP), as on a file system without them.
bool refuseUnnamedFiles() {
    return test::refuseSyscall(SYS_openat, 2, O_TMPFILE & ~O_DIRECTORY, test::ArgMatch::kAnyBitOf, EOPNOTSUPP);
}

// Without files without a name: a download that fails leaves its
// destination as it was and nothing in the folder, and one that passes puts
// the object in place, for a plain file and for one with a second name. The
// stand-in cuts the first reply for each key.
TEST(DownloadFileChild, WithoutUnnamedFiles) {
    const char* folder = std::getenv(kNoUnnamedFiles);
    if (!folder) GTEST_SKIP() << "runs as a child of DownloadFileTest";
    ASSERT_TRUE(refuseUnnamedFiles());
    ASSERT_LT(::open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600), 0);
    ASSERT_EQ(errno, EOPNOTSUPP);
    LoopbackResolver resolver;
    auto configuration = std::make_shared<HOSClientConfiguration>();
    configuration->setMaxRetryCount(0);
    configuration->setCrc64Verifiable(true);
    HOSClient client(std::getenv("PELLIX_HOS_NO_UNNAMED_ENDPOINT"),
                     std::make_shared<HOSPlainTextAKSKPairCredentialProvider>(
                         std::getenv("PELLIX_HOS_NO_UNNAMED_KEY"), std::getenv("PELLIX_HOS_NO_UNNAMED_SECRET")),
                     configuration);
    const auto object = patternBytes(300000, 11);
    const std::string objectBytes(object.begin(), object.end());
    auto names = [&] {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) found.push_back(entry.path().filename());
        std::sort(found.begin(), found.end());
        return found;
    };
    for (const char* key : {"plain", "linked"}) {
        SCOPED_TRACE(key);
        const std::string destination = std::string(folder) + "/" + key + ".bin";
        writeFile(destination, "older");
        std::vector<std::string> company{std::string(key) + ".bin"};
        if (std::string(key) == "linked") {
            std::filesystem::create_hard_link(destination, std::string(folder) + "/second.bin");
            company.push_back("second.bin");
        }
        std::sort(company.begin(), company.end());
        auto request = getRequest(key);
        request->setDownloadToFileURL(platform::URL::fileURL(destination));
        auto failed = waitFor(client.getObject(request));
        ASSERT_TRUE(failed->error());
        EXPECT_EQ(failed->error()->code(), HOSClientErrorCodeNetworkError) << failed->error()->description();
        EXPECT_EQ(readFile(destination), "older");
        EXPECT_EQ(names(), company);

        auto again = getRequest(key);
        again->setDownloadToFileURL(platform::URL::fileURL(destination));
        auto passed = waitFor(client.getObject(again));
        ASSERT_FALSE(passed->error()) << passed->error()->description();
        EXPECT_TRUE(readFile(destination) == objectBytes);
        EXPECT_EQ(names(), company);
        std::filesystem::remove(destination);
        std::filesystem::remove(std::string(folder) + "/second.bin");
    }
}

TEST_F(DownloadFileTest, AFileSystemWithoutUnnamedFilesKeepsTheDestinationToo) {
    const auto object = patternBytes(300000, 11);
    for (const char* key : {"plain", "linked"}) {
        putOK(key, object);
        standIn.fault(std::string(R"({"match":{"op":"GetObject","key":")") + key + R"("},"closeAfterBytes":100000})");
    }
    const std::string folder = dir.file("folder");
    std::filesystem::create_directory(folder);
    expectPassesInChild("DownloadFileChild.WithoutUnnamedFiles",
                        {{kNoUnnamedFiles, folder},
                         {"PELLIX_HOS_NO_UNNAMED_ENDPOINT", standIn.endpoint()},
                         {"PELLIX_HOS_NO_UNNAMED_KEY", standIn.accessKeyId()},
                         {"PELLIX_HOS_NO_UNNAMED_SECRET", standIn.accessKeySecret()}},
                        std::chrono::seconds(60));
}

TEST_F(DownloadFileTest, FileThatRefusesEveryWriteFailsTheDownload) {
    struct stat st {};
    if (::stat("/dev/full", &st) != 0) GTEST_SKIP() << "no /dev/full here";
    // Every write to /dev/full fails with ENOSPC: a small body sits in the
    // stream's buffer until the flush, a large one fails at its first write.
    for (std::size_t size : {9u, 68000u}) {
        SCOPED_TRACE(size);
        putOK("object", patternBytes(size));
        standIn.admin("DELETE", "/__admin/requests");
        auto task = download("object", "/dev/full");
        ASSERT_TRUE(task->error());
        EXPECT_EQ(task->error()->domain(), HOSClientErrorDomain);
        EXPECT_EQ(task->error()->code(), HOSClientErrorCodeFileCannotWrite);
        // A full disk is not a transport fault: the body is not fetched
        // again (retries would all have been made before the task ended; the
        // stand-in logs a request once its connection is done with).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (standIn.requests("GetObject").empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(standIn.requests("GetObject").size(), 1u);
    }
}

// A 64 KiB file system: what fits downloads whole, what does not fails.
TEST_F(DownloadFileTest, SmallFileSystemTakesWhatFitsAndRefusesTheRest) {
    const std::string mountPoint = dir.file("small");
    std::filesystem::create_directory(mountPoint);
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a small file system here";
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mountPoint};

    const auto fits = patternBytes(30000, 2);
    putOK("fits", fits);
    auto ok = download("fits", mountPoint + "/fits.bin");
    ASSERT_FALSE(ok->error()) << ok->error()->description();
    EXPECT_EQ(readFile(mountPoint + "/fits.bin"), std::string(fits.begin(), fits.end()));
    std::filesystem::remove(mountPoint + "/fits.bin");

    putOK("too-big", patternBytes(68000, 3));
    auto failed = download("too-big", mountPoint + "/too-big.bin");
    ASSERT_TRUE(failed->error());
    EXPECT_EQ(failed->error()->domain(), HOSClientErrorDomain);
    EXPECT_EQ(failed->error()->code(), HOSClientErrorCodeFileCannotWrite);
}

}  // namespace
}  // namespace pellix::test
