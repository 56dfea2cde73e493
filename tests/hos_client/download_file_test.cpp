// Downloads into a file against the stand-in: the file on disk must hold
// exactly the object, empty objects included, and a disk that cannot take
// the bytes fails the download with the client's file-write error instead of
// leaving a short file behind a success. What the destination allows a write
// to it (its links, permissions, other names and owner) holds as well.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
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
