// Downloads to a file with others about. Another local user watching the
// folder never opens the file a download of a private destination is
// written under, and a lock another process takes on that file never holds
// the download up. A destination that is a pipe never holds the client up
// where a cancel or the time-out cannot reach it, and its reader going away
// fails the download, not the process, and a pipe that took bytes is never
// sent them again. A failed download never costs the file it was to replace,
// whatever others made in its folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "HOSSDK/HOSErrors.h"
#include "HOSSDK/aos_crc64.h"
#include "StandIn.h"

namespace pellix::test {
namespace {

std::string messageOf(const platform::ErrorPtr& error) {
    const auto* message = error ? error->userInfo().find(HOSErrorMessageKey) : nullptr;
    return message ? message->description() : std::string();
}

class DownloadDestinationTest : public ::testing::Test {
protected:
    void SetUp() override { client = clientOf(standIn, configuration); }

    void putOK(const std::string& key, const platform::Bytes& data) {
        auto task = waitFor(client->putObject(putRequest(key, data)));
        ASSERT_FALSE(task->error()) << task->error()->description();
    }

    std::shared_ptr<HOSGetObjectRequest> downloadRequest(const std::string& key, const std::string& path) {
        auto request = getRequest(key);
        request->setDownloadToFileURL(platform::URL::fileURL(path));
        return request;
    }

    StandIn standIn;
    LoopbackResolver resolver;
    std::shared_ptr<HOSClientConfiguration> configuration = std::make_shared<HOSClientConfiguration>();
    std::unique_ptr<HOSClient> client;
    TempDir dir;
};

constexpr const char* kWatchedFolder = "PELLIX_HOS_WATCHED_FOLDER";
constexpr const char* kWatcherRole = "PELLIX_HOS_WATCHER_ROLE";

// The lines of the watcher's output that start with `word`.
int linesStartingWith(const Process& watcher, const std::string& word) {
    std::istringstream lines(watcher.output());
    int count = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(word + " ", 0) == 0) ++count;
    return count;
}

// Watches a folder for the files downloads are written under, as the role
// says: "nobody" takes that user's uid and gid and opens each new file it
// may; "locker" stays this user, opens each and takes its lock, and keeps
// every lock it got. Says "made", "opened" and "locked" with the file's name
// for each, until it is stopped.
TEST(DownloadWatcherChild, WatchesTheFolder) {
    const char* folder = std::getenv(kWatchedFolder);
    if (!folder) GTEST_SKIP() << "runs as a child of DownloadDestinationTest";
    const std::string role = std::getenv(kWatcherRole) ? std::getenv(kWatcherRole) : "";
    if (role == "nobody") {
        ASSERT_EQ(::setgroups(0, nullptr), 0);
        ASSERT_EQ(::setgid(65534), 0);
        ASSERT_EQ(::setuid(65534), 0);
    }
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, folder, IN_CREATE), 0);
    std::printf("watching\n");
    std::fflush(stdout);
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(watch, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (char* at = buffer; at < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            at += sizeof(inotify_event) + event->len;
            if (event->len == 0 || std::string_view(event->name).rfind(".hos-download-", 0) != 0) continue;
            // Opened first, as fast as the event allows.
            const int fd = ::open((std::string(folder) + "/" + event->name).c_str(), O_RDONLY | O_NONBLOCK);
            std::printf("made %s\n", event->name);
            if (fd >= 0) {
                std::printf("opened %s\n", event->name);
                if (role == "locker" && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
                    std::printf("locked %s\n", event->name);  // and kept until the end
                else
                    ::close(fd);
            }
            std::fflush(stdout);
        }
    }
}

// Starts the watcher of `folder` in the role given, once it watches.
std::unique_ptr<Process> watcherOf(const std::string& folder, const std::string& role) {
    auto watcher = std::make_unique<Process>(
        std::vector<std::string>{"/proc/self/exe", "--gtest_filter=DownloadWatcherChild.WatchesTheFolder"},
        std::map<std::string, std::string>{{kWatchedFolder, folder}, {kWatcherRole, role}});
    EXPECT_TRUE(watcher->waitForLine("^watching$")) << watcher->errorOutput();
    return watcher;
}

// A destination only its owner may read is downloaded again and again while
// another user watches its folder: that user never opens the file a download
// is written under, which holds the object's bytes as well.
TEST_F(DownloadDestinationTest, AnotherUserWatchingTheFolderNeverOpensAPrivateDownload) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user takes root here";
    const auto data = patternBytes(65536, 3);
    putOK("object", data);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string folder = dir.file("shared");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string destination = folder + "/private.bin";
    writeFile(destination, "older");
    ASSERT_EQ(::chmod(destination.c_str(), 0600), 0);
    auto watcher = watcherOf(folder, "nobody");

    constexpr int kDownloads = 100;
    for (int i = 0; i < kDownloads; ++i) {
        auto task = waitFor(client->getObject(downloadRequest("object", destination)));
        ASSERT_FALSE(task->error()) << task->error()->description();
    }
    // Events come in order: once the watcher saw this one, it has looked at
    // every file made before it. (Not counted per download: the kernel
    // merges an event into the same one still unread, and each download
    // here makes its file under the same name.)
    ::close(::open((folder + "/.hos-download-end").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    EXPECT_TRUE(eventually([&] { return watcher->output().find("made .hos-download-end\n") != std::string::npos; }))
        << watcher->output() << watcher->errorOutput();
    watcher->stop();
    EXPECT_GT(linesStartingWith(*watcher, "made"), 1) << watcher->output();
    EXPECT_EQ(linesStartingWith(*watcher, "opened"), 0) << watcher->output();
    EXPECT_TRUE(readFile(destination) == std::string(data.begin(), data.end()));
    struct stat st {};
    ASSERT_EQ(::stat(destination.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Another process of the same user opens each file a download is written
// under and takes its lock before the download can, and keeps it: no
// download waits for it, whether it replaces a file or makes a new one.
TEST_F(DownloadDestinationTest, ALockAnotherProcessHoldsNeverHoldsADownloadUp) {
    const auto data = patternBytes(20000, 4);
    const std::string bytes(data.begin(), data.end());
    putOK("object", data);
    const std::string folder = dir.file("locked");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    auto watcher = watcherOf(folder, "locker");

    constexpr int kDownloads = 200;
    int done = 0;
    for (; done < kDownloads; ++done) {
        const std::string destination = folder + (done % 2 ? "/kept.bin" : "/new.bin");
        std::filesystem::remove(folder + "/new.bin");
        auto task = client->getObject(downloadRequest("object", destination));
        auto finished = std::make_shared<std::promise<void>>();
        task->continueWithBlock([finished](const HOSTaskPtr&) -> std::any {
            finished->set_value();
            return std::any();
        });
        if (finished->get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "download " << done << " waited for the lock another process holds";
            break;
        }
        ASSERT_FALSE(task->error()) << task->error()->description();
        EXPECT_TRUE(readFile(destination) == bytes);
    }
    // Its locks go with it, so a download that waited for one ends now.
    watcher->stop();
    std::printf("the other process locked %d of %d download files first\n", linesStartingWith(*watcher, "locked"),
                done);
}

// A pipe as the destination, read in one of these ways.
enum class Reader {
    None,      // nobody has it open for reading
    Drains,    // reads everything
    Stalls,    // opens it and reads nothing
};
enum class Ending { Itself, Cancel, TimeOut };

// Opening a pipe nobody reads, or writing to one whose reader stopped,
// never holds the client's delegate thread where a cancel or the time-out
// cannot end the download. Writing to a device still works.
TEST_F(DownloadDestinationTest, APipeNeverHoldsTheClientUp) {
    const auto data = patternBytes(1 << 20, 5);
    const std::string bytes(data.begin(), data.end());
    putOK("object", data);
    struct Row {
        const char* name;
        Reader reader;
        Ending ending;
        std::int64_t code;    // 0: the download succeeds
        const char* message;  // what its error says
    };
    const Row rows[] = {
        {"a pipe nobody reads", Reader::None, Ending::Itself, HOSClientErrorCodeFileCannotWrite,
         "no process has the pipe open for reading"},
        {"a pipe read to its end", Reader::Drains, Ending::Itself, 0, ""},
        {"a pipe whose reader stopped, cancelled", Reader::Stalls, Ending::Cancel, HOSClientErrorCodeTaskCancelled, ""},
        {"a pipe whose reader stopped, timed out", Reader::Stalls, Ending::TimeOut, HOSClientErrorCodeFileCannotWrite,
         "write timed out"},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string pipe = dir.file("pipe" + std::to_string(n++));
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        auto rowConfiguration = std::make_shared<HOSClientConfiguration>();
        if (row.ending == Ending::TimeOut) rowConfiguration->setTimeoutIntervalForRequest(2);
        auto rowClient = clientOf(standIn, rowConfiguration);
        int reader = -1;
        if (row.reader != Reader::None) {
            reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(reader, 0);
        }
        auto request = downloadRequest("object", pipe);
        auto task = rowClient->getObject(request);
        std::string read;
        std::atomic<bool> over{false};
        std::thread drain;
        if (row.reader == Reader::Drains)
            drain = std::thread([&] {
                // Until the writer closed it after some bytes (before the
                // writer opens it, the pipe reads as ended too).
                char buffer[65536];
                for (;;) {
                    const ssize_t got = ::read(reader, buffer, sizeof buffer);
                    if (got > 0) {
                        read.append(buffer, static_cast<std::size_t>(got));
                    } else if ((got == 0 && !read.empty()) || over) {
                        break;
                    } else {
                        pollfd ready{reader, POLLIN, 0};
                        ::poll(&ready, 1, 5);
                    }
                }
            });
        if (row.reader == Reader::Stalls) {
            // Bytes are waiting in the pipe: the download writes to it, and
            // with far more to come than the pipe holds, it must wait.
            EXPECT_TRUE(eventually([&] {
                int waiting = 0;
                return ::ioctl(reader, FIONREAD, &waiting) == 0 && waiting > 0;
            }));
        }
        if (row.ending == Ending::Cancel) request->cancel();
        auto finished = std::make_shared<std::promise<void>>();
        task->continueWithBlock([finished](const HOSTaskPtr&) -> std::any {
            finished->set_value();
            return std::any();
        });
        const bool ended = finished->get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        EXPECT_TRUE(ended) << "the download is still waiting for the pipe";
        if (!ended) {
            // Lets a download stuck on the pipe end, so the row's client can.
            const int unstick = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            char buffer[65536];
            while (!task->isCompleted()) (void)::read(unstick, buffer, sizeof buffer);
            ::close(unstick);
        }
        over = true;
        if (drain.joinable()) drain.join();
        if (reader >= 0) ::close(reader);
        if (!ended) continue;
        if (row.code == 0) {
            EXPECT_FALSE(task->error()) << task->error()->description();
            EXPECT_TRUE(read == bytes) << read.size() << " bytes read";
        } else if (!task->error()) {
            ADD_FAILURE() << "the download did not fail";
        } else {
            EXPECT_EQ(task->error()->domain(), HOSClientErrorDomain) << task->error()->description();
            EXPECT_EQ(task->error()->code(), row.code) << task->error()->description();
            EXPECT_NE(messageOf(task->error()).find(row.message), std::string::npos) << task->error()->description();
        }
    }

    // A device is written as it is, as before.
    auto task = waitFor(client->getObject(downloadRequest("object", "/dev/null")));
    EXPECT_FALSE(task->error()) << task->error()->description();
}

constexpr const char* kPipeChild = "PELLIX_HOS_PIPE_CHILD";

// In a process that, as many do, leaves SIGPIPE as the system sets it: the
// reader of the pipe a download writes to goes away while bytes wait in it.
// The download fails with the file-write error, and the process goes on.
TEST(DownloadPipeChild, AReaderGoneAwayEndsTheDownload) {
    const char* pipe = std::getenv(kPipeChild);
    if (!pipe) GTEST_SKIP() << "runs as a child of DownloadDestinationTest";
    std::signal(SIGPIPE, SIG_DFL);
    LoopbackResolver resolver;
    HOSClient client(std::getenv("PELLIX_HOS_PIPE_CHILD_ENDPOINT"),
                     std::make_shared<HOSPlainTextAKSKPairCredentialProvider>(
                         std::getenv("PELLIX_HOS_PIPE_CHILD_KEY"), std::getenv("PELLIX_HOS_PIPE_CHILD_SECRET")),
                     std::make_shared<HOSClientConfiguration>());
    int reader = ::open(pipe, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    auto request = getRequest("object");
    request->setDownloadToFileURL(platform::URL::fileURL(pipe));
    auto task = client.getObject(request);
    ASSERT_TRUE(eventually([&] {
        int waiting = 0;
        return ::ioctl(reader, FIONREAD, &waiting) == 0 && waiting > 0;
    }));
    ::close(reader);
    waitFor(task);
    ASSERT_TRUE(task->error());
    EXPECT_EQ(task->error()->code(), HOSClientErrorCodeFileCannotWrite) << task->error()->description();
    EXPECT_NE(messageOf(task->error()).find("Broken pipe"), std::string::npos) << task->error()->description();
}

TEST_F(DownloadDestinationTest, APipesReaderGoneAwayEndsTheDownloadNotTheProcess) {
    putOK("object", patternBytes(1 << 20, 7));
    const std::string pipe = dir.file("pipe");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    expectPassesInChild("DownloadPipeChild.AReaderGoneAwayEndsTheDownload",
                        {{kPipeChild, pipe},
                         {"PELLIX_HOS_PIPE_CHILD_ENDPOINT", standIn.endpoint()},
                         {"PELLIX_HOS_PIPE_CHILD_KEY", standIn.accessKeyId()},
                         {"PELLIX_HOS_PIPE_CHILD_SECRET", standIn.accessKeySecret()}},
                        std::chrono::seconds(60));
}

// A pipe cannot take back what it was given: a download whose reply is cut
// after its first 100000 bytes is not sent again to it, whether its reader
// reads on past the writer's close or ends at the first end of file. The
// reader gets the object's first bytes once and nothing after them, and the
// download fails with the network's error.
TEST_F(DownloadDestinationTest, ACutDownloadIsNeverSentAgainToAPipe) {
    const auto object = patternBytes(1000000, 10);
    const std::string objectBytes(object.begin(), object.end());
    putOK("object", object);
    auto rowConfiguration = std::make_shared<HOSClientConfiguration>();
    rowConfiguration->setMaxRetryCount(1);
    auto rowClient = clientOf(standIn, rowConfiguration);
    struct Row {
        const char* name;
        bool readsOn;  // holds a writer of its own, so sees no end of file
    };
    const Row rows[] = {
        {"a reader that reads on past the writer's close", true},
        {"a reader that ends at the first end of file", false},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string pipe = dir.file("cut" + std::to_string(n++));
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        const int ownWriter = row.readsOn ? ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        standIn.admin("DELETE", "/__admin/requests");
        standIn.fault(R"({"match":{"op":"GetObject","key":"object"},"closeAfterBytes":100000})");
        auto task = rowClient->getObject(downloadRequest("object", pipe));
        std::string read;
        std::atomic<bool> over{false};
        std::thread drain([&] {
            char buffer[65536];
            for (;;) {
                const ssize_t got = ::read(reader, buffer, sizeof buffer);
                if (got > 0) {
                    read.append(buffer, static_cast<std::size_t>(got));
                } else if ((got == 0 && !read.empty()) || over) {
                    break;  // the first end of file (before the writer came, the pipe reads as ended too)
                } else {
                    pollfd ready{reader, POLLIN, 0};
                    ::poll(&ready, 1, 5);
                }
            }
        });
        // The download closed the pipe before its task ended: the reader
        // takes what is left in it before it stops.
        waitFor(task);
        over = true;
        drain.join();
        if (ownWriter >= 0) ::close(ownWriter);
        ::close(reader);
        EXPECT_LE(read.size(), 100000u);
        EXPECT_TRUE(objectBytes.compare(0, read.size(), read) == 0) << read.size() << " bytes read";
        if (!task->error()) {
            ADD_FAILURE() << "the download did not fail";
            continue;
        }
        EXPECT_EQ(task->error()->domain(), HOSClientErrorDomain) << task->error()->description();
        EXPECT_EQ(task->error()->code(), HOSClientErrorCodeNetworkError) << task->error()->description();
        EXPECT_EQ(messageOf(task->error()).find("pipe"), std::string::npos) << messageOf(task->error());
        // The stand-in logs a request once its connection is done with.
        EXPECT_TRUE(eventually([&] { return !standIn.requests("GetObject").empty(); }, std::chrono::seconds(10)));
        EXPECT_EQ(standIn.requests("GetObject").size(), 1u);
    }
}

// The name a download to `destination` is written under first, and the
// ones after it for downloads to it at the same time.
std::string partialName(const std::string& destination, int number) {
    const std::string name = std::filesystem::path(destination).filename().string();
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(aos_crc64(0, name.data(), name.size())));
    return (std::filesystem::path(destination).parent_path() /
            (std::string(".hos-download-") + hash + "-" + std::to_string(number)))
        .string();
}

// The bytes of a directory's entries but `.` and `..`, by name.
std::map<std::string, std::string> folderContents(const std::string& folder) {
    std::map<std::string, std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        std::error_code ec;
        found[name] = std::filesystem::is_symlink(entry.path(), ec)
                          ? "link to " + std::filesystem::read_symlink(entry.path(), ec).string()
                          : readFile(entry.path().string());
    }
    return found;
}

// A download that fails, its reply cut short or its CRC-64 not the object's,
// leaves the file it was to replace byte for byte as it was, whatever way
// the body takes to it: a plain file, a file with a second name (which must
// stay the same file), and a file in a shared folder where another user
// ("nobody") took every name downloads there were once written under before
// its owner (run as root: user 1) downloads to it. Nothing new is left
// in the folder; the next download that passes puts the object in place and
// leaves what the other user made as it was.
TEST_F(DownloadDestinationTest, AFailedDownloadNeverCostsTheFileItReplaces) {
    const auto object = patternBytes(1000000, 8);
    const std::string objectBytes(object.begin(), object.end());
    putOK("photo", object);
    const auto older = patternBytes(400000, 9);
    const std::string olderBytes(older.begin(), older.end());
    auto rowConfiguration = std::make_shared<HOSClientConfiguration>();
    rowConfiguration->setCrc64Verifiable(true);
    rowConfiguration->setMaxRetryCount(1);  // the retry fails the same way
    auto rowClient = clientOf(standIn, rowConfiguration);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);

    constexpr unsigned kOwner = 1;
    struct Shape {
        const char* name;
        // Makes the destination (holding `olderBytes`) and its company in
        // the folder given.
        std::function<void(const std::string& folder, const std::string& destination)> prepare;
        bool byOwner;  // the downloads run as the destination's owner
    };
    const Shape shapes[] = {
        {"a plain file", nullptr, false},
        {"a file with a second name",
         [](const std::string& folder, const std::string& destination) {
             std::filesystem::create_hard_link(destination, folder + "/second.bin");
         },
         false},
        {"a shared folder whose download names another user took",
         [&](const std::string& folder, const std::string& destination) {
             ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
             if (::geteuid() == 0) {
                 EXPECT_EQ(::chown(destination.c_str(), kOwner, kOwner), 0);
             }
             for (int number = 0; number < 64; ++number) {
                 const std::string taken = partialName(destination, number);
                 writeFile(taken, "taken by another user");
                 if (::geteuid() == 0) {
                     EXPECT_EQ(::chown(taken.c_str(), 65534, 65534), 0);
                 }
             }
         },
         true},
    };
    struct Fault {
        const char* name;
        const char* json;
        std::int64_t code;
    };
    const Fault faults[] = {
        {"a reply cut after 100000 bytes",
         R"({"match":{"op":"GetObject","key":"photo"},"closeAfterBytes":100000,"times":0})",
         HOSClientErrorCodeNetworkError},
        {"a CRC-64 that is not the object's", R"({"match":{"op":"GetObject","key":"photo"},"crc":"wrong","times":0})",
         HOSClientErrorCodeInvalidCRC},
    };
    int n = 0;
    for (const auto& shape : shapes) {
        for (const auto& fault : faults) {
            SCOPED_TRACE(std::string(shape.name) + ", " + fault.name);
            const std::string folder = dir.file("row" + std::to_string(n++));
            ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
            const std::string destination = folder + "/photo.bin";
            writeFile(destination, olderBytes);
            if (shape.prepare) shape.prepare(folder, destination);
            const auto before = folderContents(folder);

            std::optional<ActingAs> owner;
            standIn.fault(fault.json);
            if (shape.byOwner) owner.emplace(kOwner);
            auto failed = waitFor(rowClient->getObject(downloadRequest("photo", destination)));
            owner.reset();
            standIn.admin("DELETE", "/__admin/faults");
            if (!failed->error()) {
                ADD_FAILURE() << "the download did not fail";
            } else {
                EXPECT_EQ(failed->error()->domain(), HOSClientErrorDomain) << failed->error()->description();
                EXPECT_EQ(failed->error()->code(), fault.code) << failed->error()->description();
            }
            auto after = folderContents(folder);
            EXPECT_TRUE(after == before) << after.size() << " entries, " << before.size() << " before; "
                                         << after["photo.bin"].size() << " bytes in the destination";

            if (shape.byOwner) owner.emplace(kOwner);
            auto passed = waitFor(rowClient->getObject(downloadRequest("photo", destination)));
            owner.reset();
            ASSERT_FALSE(passed->error()) << passed->error()->description();
            auto expected = before;
            for (auto& [name, bytes] : expected)
                if (name == "photo.bin" || name == "second.bin") bytes = objectBytes;
            EXPECT_TRUE(folderContents(folder) == expected);
        }
    }
}

// A download follows a link only where the kernel would follow it for an
// open of the destination by this process with links in shared folders
// guarded (fs.protected_symlinks), whatever that setting says here: a link
// in a sticky, world-writable folder is followed only when it is this
// user's or the folder owner's. Another user's link there, to a file of
// this user's or dangling, or on the way to the destination, fails the
// download with nothing changed; every other link is followed as before.
TEST_F(DownloadDestinationTest, ALinkIsFollowedOnlyWhereTheKernelWouldFollowIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "links of another user take root here";
    const auto data = patternBytes(30000, 12);
    const std::string bytes(data.begin(), data.end());
    putOK("object", data);
    constexpr uid_t kOther = 65534;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // This user's files, in a folder only it may enter.
    const std::string victim = dir.file("victim");
    ASSERT_EQ(::mkdir(victim.c_str(), 0700), 0);
    // Shared folders: this user's, and the other user's.
    const std::string shared = dir.file("shared"), theirs = dir.file("theirs"), own = dir.file("own");
    for (const auto& folder : {shared, theirs}) {
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
    }
    ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
    ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
    struct Row {
        const char* name;
        std::string link;         // made, by `owner`, pointing to `to`
        std::string to;
        uid_t owner;
        std::string destination;  // downloaded to
        std::string file;         // the file the link leads to, "older" when it is there
        bool followed;
    };
    const Row rows[] = {
        {"another user's link in a shared folder to this user's file", shared + "/photo.bin", victim + "/secret.bin",
         kOther, shared + "/photo.bin", victim + "/secret.bin", false},
        {"another user's dangling link in a shared folder", shared + "/made.bin", victim + "/made.txt", kOther,
         shared + "/made.bin", "", false},
        {"another user's link to a folder on the way, in a shared folder", shared + "/way", victim, kOther,
         shared + "/way/secret.bin", victim + "/secret.bin", false},
        {"this user's link in a shared folder", shared + "/mine.bin", victim + "/mine.bin", 0, shared + "/mine.bin",
         victim + "/mine.bin", true},
        {"another user's link in a shared folder of their own", theirs + "/photo.bin", victim + "/theirs.bin", kOther,
         theirs + "/photo.bin", victim + "/theirs.bin", true},
        {"another user's link in a folder that is not shared", own + "/photo.bin", victim + "/own.bin", kOther,
         own + "/photo.bin", victim + "/own.bin", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (!row.file.empty()) {
            writeFile(row.file, "older");
            ASSERT_EQ(::chmod(row.file.c_str(), 0600), 0);
        }
        std::filesystem::create_symlink(row.to, row.link);
        ASSERT_EQ(::lchown(row.link.c_str(), row.owner, row.owner), 0);
        const auto folder = std::filesystem::path(row.link).parent_path().string();
        const auto before = folderContents(folder), victimBefore = folderContents(victim);

        auto task = waitFor(client->getObject(downloadRequest("object", row.destination)));
        if (row.followed) {
            ASSERT_FALSE(task->error()) << task->error()->description();
            EXPECT_TRUE(readFile(row.file) == bytes);
            EXPECT_TRUE(folderContents(folder) == before);
        } else if (!task->error()) {
            ADD_FAILURE() << "the download followed the link";
        } else {
            EXPECT_EQ(task->error()->code(), HOSClientErrorCodeFileCannotWrite) << task->error()->description();
            EXPECT_NE(messageOf(task->error()).find("Permission denied"), std::string::npos)
                << task->error()->description();
            EXPECT_TRUE(folderContents(folder) == before);
            EXPECT_TRUE(folderContents(victim) == victimBefore) << "the file the link leads to changed";
        }
        struct stat link {};
        ASSERT_EQ(::lstat(row.link.c_str(), &link), 0);
        EXPECT_TRUE(S_ISLNK(link.st_mode));
        EXPECT_EQ(link.st_uid, row.owner);
    }
}

}  // namespace
}  // namespace pellix::test
