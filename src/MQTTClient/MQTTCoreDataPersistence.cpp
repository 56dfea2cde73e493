/*
 * Keeps MQTT flows as rows of one SQLite table, MQTTFlow, or, when the store is not persistent,
 * only as cached rows in memory, answering the same queries either way. Flows handed out are
 * MQTTCoreDataFlow proxies holding this store and a row id, whose getters and setters come back
 * through readColumn and writeColumn. Per client, an in-memory index keeps counts per direction,
 * row ids by direction and message id, and outgoing rows split into queued and in-flight sets
 * ordered by deadline. For a file-backed store that index is filled from the indexed columns the
 * first time a client is asked for. Changes gather in one open transaction begun by begin and
 * ended by sync, and the first call to database fixes whether the store is file-backed.
 */
#include "MQTTClient/MQTTCoreDataPersistence.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>

#include "MQTTClient/MQTTCoreDataFlow.h"
#include "MQTTClient/MQTTLog.h"
#include "platform/Paths.h"
#include "platform/SQLiteDatabase.h"

namespace pellix {

using platform::Value;

namespace {

// The one entity, "MQTTFlow", as a table; every attribute optional.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS MQTTFlow (id INTEGER PRIMARY KEY AUTOINCREMENT, clientId TEXT, incomingFlag INTEGER, "
    "retainedFlag INTEGER, commandType INTEGER, qosLevel INTEGER, messageId INTEGER, topic TEXT, data BLOB, "
    "deadline REAL)";
// Serves the per-client load in clientIndex, which selects by clientId, the index's leading
// column.
constexpr const char* kIndex =
    "CREATE INDEX IF NOT EXISTS MQTTFlowTriple ON MQTTFlow (clientId, incomingFlag, messageId)";

// The columns of a cached row, in the order of kColumns; -1 for any other name.
constexpr const char* kColumns[] = {"clientId", "incomingFlag", "retainedFlag", "commandType", "qosLevel",
                                    "messageId", "topic",        "data",         "deadline"};
// Selects the columns in kColumns order, so the result row maps onto Row position by position.
constexpr const char* kSelectRow =
    "SELECT clientId, incomingFlag, retainedFlag, commandType, qosLevel, messageId, topic, data, deadline "
    "FROM MQTTFlow WHERE id = ?";

// Positions match kColumns; the five integer columns 1 to 5 are contiguous, so ints_ holds them at
// column - kIncomingFlag, 0 to 4.
enum Column : std::size_t {
    kClientId = 0,
    kIncomingFlag = 1,
    kRetainedFlag = 2,
    kCommandType = 3,
    kQosLevel = 4,
    kMessageId = 5,
    kTopic = 6,
    kData = 7,
    kDeadline = 8
};

// A triple's key in its client's index.
std::uint32_t tripleKey(bool incoming, std::uint16_t messageId) {
    // The direction goes in bit 16 and the message id in the low 16 bits, so each pair gets its
    // own key: incoming id 5 is 65541, outgoing id 5 is 5.
    return (incoming ? 1u << 16 : 0u) | messageId;
}

// The columns the index is built from.
bool indexedColumn(int index) {
    // Exactly the columns index reads, so writing one of them must re-index the row.
    return index == kClientId || index == kIncomingFlag || index == kCommandType || index == kMessageId ||
           index == kDeadline;
}

}  // namespace

// Values past the ninth are ignored, and null ones leave their column unset, which get reports as
// a null Value.
MQTTCoreDataPersistence::Row::Row(std::vector<Value> values) {
    for (std::size_t c = 0; c < values.size() && c < std::size(kColumns); ++c)
        if (!values[c].isNull()) set(c, std::move(values[c]));
}

// A set bit in held_ means the typed slot holds the value; a value of an unexpected type lives in
// other_ instead, and a column in neither reads as null.
Value MQTTCoreDataPersistence::Row::get(std::size_t column) const {
    if (!(held_ & (1u << column))) {
        if (other_)
            for (const auto& [c, v] : *other_)
                if (c == column) return v;
        return Value();
    }
    switch (column) {
    case kClientId:
        return Value(*clientId_);
    case kTopic:
        return Value(*topic_);
    case kData:
        return Value(data_);
    case kDeadline:
        return Value(deadline_);
    default:
        return Value(ints_[column - kIncomingFlag]);
    }
}

// Turns the column's held_ bit off and drops any other_ entry for it, leaving the typed slot's old
// content unseen; other_ is freed once empty, so a row with only typed values carries just a null
// pointer.
void MQTTCoreDataPersistence::Row::clear(std::size_t column) {
    held_ &= static_cast<std::uint16_t>(~(1u << column));
    if (other_) {
        std::erase_if(*other_, [column](const auto& entry) { return entry.first == column; });
        if (other_->empty()) other_.reset();
    }
}

// A null client id leaves the column unset.
void MQTTCoreDataPersistence::Row::setClientId(std::shared_ptr<const std::string> clientId) {
    clear(kClientId);
    clientId_ = std::move(clientId);
    if (clientId_) held_ |= static_cast<std::uint16_t>(1u << kClientId);
}

// Only for the integer columns 1 to 5, as the column indexes ints_ counting from kIncomingFlag.
void MQTTCoreDataPersistence::Row::setInt(std::size_t column, std::int32_t value) {
    clear(column);
    ints_[column - kIncomingFlag] = value;
    held_ |= static_cast<std::uint16_t>(1u << column);
}

void MQTTCoreDataPersistence::Row::setTopic(std::shared_ptr<const std::string> topic) {
    clear(kTopic);
    topic_ = std::move(topic);
    if (topic_) held_ |= static_cast<std::uint16_t>(1u << kTopic);
}

void MQTTCoreDataPersistence::Row::setData(platform::SharedBytes data) {
    clear(kData);
    data_ = std::move(data);
    if (data_) held_ |= static_cast<std::uint16_t>(1u << kData);
}

void MQTTCoreDataPersistence::Row::setDeadline(double deadline) {
    clear(kDeadline);
    deadline_ = deadline;
    held_ |= static_cast<std::uint16_t>(1u << kDeadline);
}

// A value of the column's own type goes to its typed slot, integers only when they fit in 32 bits.
// Any other non-null value is kept in other_ unchanged, and a null leaves the column cleared. For
// example, a message id given as the text "7" is stored in other_ and read back as that text,
// while index, seeing no number, files no message id for the row.
void MQTTCoreDataPersistence::Row::set(std::size_t column, Value value) {
    clear(column);
    bool own = false;
    switch (column) {
    case kClientId:
    case kTopic: {
        // A text of its own; the store shares a client id with the client's
        // rows afterwards where it can.
        auto& text = column == kClientId ? clientId_ : topic_;
        own = value.isString();
        text = own ? std::make_shared<const std::string>(value.asString()) : nullptr;
        break;
    }
    case kData:
        own = value.isBytes();
        data_ = own ? value.sharedBytes() : nullptr;
        break;
    case kDeadline:
        own = value.isDouble();
        if (own) deadline_ = value.asDouble();
        break;
    default:
        own = value.isInt() && value.asInt() >= std::numeric_limits<std::int32_t>::min() &&
              value.asInt() <= std::numeric_limits<std::int32_t>::max();
        if (own) ints_[column - kIncomingFlag] = static_cast<std::int32_t>(value.asInt());
        break;
    }
    if (own) {
        held_ |= static_cast<std::uint16_t>(1u << column);
        return;
    }
    if (value.isNull()) return;
    if (!other_) other_ = std::make_unique<std::vector<std::pair<std::uint8_t, Value>>>();
    other_->emplace_back(static_cast<std::uint8_t>(column), std::move(value));
}

// Only a client id or topic held as text gives a pointer; a missing column, or one kept in other_,
// gives null.
const std::string* MQTTCoreDataPersistence::Row::text(std::size_t column) const {
    if (held_ & (1u << column)) {
        if (column == kClientId) return clientId_.get();
        if (column == kTopic) return topic_.get();
    }
    return nullptr;
}

// A row whose client id is missing or not text belongs to no client.
bool MQTTCoreDataPersistence::ofClient(const Row& values, const std::string& clientId) {
    const std::string* id = values.text(kClientId);
    return id && *id == clientId;
}

// Any nonzero incomingFlag counts as incoming; a non-numeric one matches neither direction.
bool MQTTCoreDataPersistence::matches(const Row& values, const std::string& clientId, bool incomingFlag) {
    if (!ofClient(values, clientId)) return false;
    const Value incoming = values.get(kIncomingFlag);
    return incoming.isNumber() && (incoming.intValue() != 0) == incomingFlag;
}

namespace {

// A linear compare against the nine names. The -1 makes readColumn and writeColumn ignore the
// name, so only these names reach the UPDATE text that writeColumn builds.
int columnIndex(const char* column) {
    for (int i = 0; i < static_cast<int>(std::size(kColumns)); ++i) {
        if (std::strcmp(kColumns[i], column) == 0) return i;
    }
    return -1;
}

}  // namespace

// Held by a shared_ptr from the start, as proxy calls shared_from_this for each flow it makes.
std::shared_ptr<MQTTCoreDataPersistence> MQTTCoreDataPersistence::create() {
    return std::shared_ptr<MQTTCoreDataPersistence>(new MQTTCoreDataPersistence());
}

MQTTCoreDataPersistence::MQTTCoreDataPersistence() = default;
MQTTCoreDataPersistence::~MQTTCoreDataPersistence() = default;

// The database file; sizes also counts the write-ahead log beside it, whose name adds "-wal".
std::string MQTTCoreDataPersistence::storePath() { return platform::Paths::documentsDirectory() + "/MQTTClient"; }

// Calls database first so the answer is the mode fixed on first use, not the current request.
bool MQTTCoreDataPersistence::memoryOnly() {
    database();
    return !fileBacked_;
}

// Decides the mode once: opened_ is set before opening, so a failed open is not retried.
// fileBacked_ then stays true with db_ null, and later file-backed calls find no database and
// return nothing.
platform::SQLiteDatabase* MQTTCoreDataPersistence::database() {
    if (opened_) return db_.get();
    opened_ = true;
    fileBacked_ = persistent_;
    // A memory-only store keeps its rows in rows_ alone: the same rows,
    // found and ordered the same way, without a database.
    if (!fileBacked_) return nullptr;
    const std::string path = storePath();
    MQTT_LOG_INFO("[MQTTPersistence] Persistent store: %s", path.c_str());
    platform::ErrorPtr error;
    auto db = platform::SQLiteDatabase::open(path, &error);
    // Write-ahead log without a flush per commit: a synced flow survives the
    // process ending at any moment, which is what the store promises.
    if (db) {
        db->execute("PRAGMA journal_mode=WAL");
        db->execute("PRAGMA synchronous=NORMAL");
    }
    // A failure of either statement drops the database as if it had not opened.
    if (db && (!db->execute(kSchema, {}, nullptr, &error) || !db->execute(kIndex, {}, nullptr, &error))) db.reset();
    if (!db) {
        MQTT_LOG_ERROR("[MQTTPersistence] managedObjectContext save: %s",
                       error ? error->description().c_str() : "(null)");
        return nullptr;
    }
    db_ = std::move(db);
    return db_.get();
}

// Joins an open transaction so that changes gather until sync; BEGIN IMMEDIATE takes the write
// lock at the start rather than at the first write.
bool MQTTCoreDataPersistence::begin(platform::SQLiteDatabase* db) {
    if (db->inTransaction()) return true;
    platform::ErrorPtr error;
    if (db->execute("BEGIN IMMEDIATE", {}, nullptr, &error)) return true;
    MQTT_LOG_ERROR("[MQTTPersistence] begin %s", error ? error->description().c_str() : "(null)");
    return false;
}

// Reads nothing: the flow carries only this store and the row id, and reads its columns later
// through readColumn.
MQTTFlowPtr MQTTCoreDataPersistence::proxy(std::int64_t row) {
    return std::make_shared<MQTTCoreDataFlow>(shared_from_this(), row);
}

// Loads the client's index first if needed; with rows 4 and 9 filed under one triple, 9 is
// returned.
std::optional<std::int64_t> MQTTCoreDataPersistence::rowFor(const std::string& clientId, bool incomingFlag,
                                                            std::uint16_t messageId) {
    // Of several rows for one triple, the newest (highest id) counts.
    const auto& triples = clientIndex(clientId).triples;
    auto [first, last] = triples.equal_range(tripleKey(incomingFlag, messageId));
    if (first == last) return std::nullopt;
    std::int64_t newest = first->second;
    for (++first; first != last; ++first) newest = std::max(newest, first->second);
    return newest;
}

// Checks the one-entry cache lastClient_ before the map. The pointer into clients_ stays valid
// until that entry is erased, and deleteAllFlowsForClientId resets it when it does so.
MQTTCoreDataPersistence::ClientIndex* MQTTCoreDataPersistence::findClient(const std::string& clientId) {
    if (lastClient_ && *lastClient_->id == clientId) return lastClient_;
    auto found = clients_.find(clientId);
    if (found == clients_.end()) return nullptr;
    lastClient_ = &found->second;
    return lastClient_;
}

// The entry and its shared id exist, and lastClient_ points at it, before the rows are loaded, so
// index finds the client instead of loading it again. A memory-only client starts empty, and a
// load error leaves the client empty as well.
MQTTCoreDataPersistence::ClientIndex& MQTTCoreDataPersistence::clientIndex(const std::string& clientId) {
    if (ClientIndex* known = findClient(clientId)) return *known;
    ClientIndex& client = clients_.try_emplace(clientId).first->second;
    client.id = std::make_shared<const std::string>(clientId);
    lastClient_ = &client;
    if (memoryOnly()) return client;
    auto* db = database();
    if (!db) return client;
    // Only the indexed columns: the payloads stay on disk until asked for.
    std::vector<platform::SQLiteDatabase::Row> rows;
    platform::ErrorPtr error;
    if (!db->execute("SELECT id, incomingFlag, commandType, messageId, deadline FROM MQTTFlow WHERE clientId = ?",
                     {Value(clientId)}, &rows, &error)) {
        MQTT_LOG_ERROR("[MQTTPersistence] index %s", error ? error->description().c_str() : "(null)");
        return client;
    }
    // Each row is indexed from a temporary Row; nothing enters the cache rows_ here.
    for (auto& r : rows) {
        Row values;
        values.setClientId(client.id);
        values.set(kIncomingFlag, std::move(r[1]));
        values.set(kCommandType, std::move(r[2]));
        values.set(kMessageId, std::move(r[3]));
        values.set(kDeadline, std::move(r[4]));
        index(r[0].intValue(), values);
    }
    return client;
}

// Swaps a row's own copy of a known client's id for the client's shared string; a row of an
// unknown client keeps its copy.
void MQTTCoreDataPersistence::shareClientId(Row& values) {
    const std::string* id = values.text(kClientId);
    if (!id) return;
    if (ClientIndex* client = findClient(*id); client && client->id != values.sharedClientId())
        values.setClientId(client->id);
}

// Unindexes first, so indexing a row again after a change counts it once. A row without a text
// client id or a numeric incomingFlag stays out of every count and list.
void MQTTCoreDataPersistence::index(std::int64_t row, const Row& values) {
    unindex(row);
    const std::string* id = values.text(kClientId);
    const Value incoming = values.get(kIncomingFlag);
    if (!id || !incoming.isNumber()) return;  // belongs to no client
    ClientIndex* client = findClient(*id);
    if (!client) {
        // A file-backed client is indexed from the table, this row included.
        client = &clientIndex(*id);
        if (!memoryOnly()) return;
    }
    Indexed entry;
    entry.client = client;
    entry.incoming = incoming.intValue() != 0;
    ++client->count[entry.incoming ? 1 : 0];
    // Only the low 16 bits of the message id are kept, so 65537 files as 1.
    if (const Value messageId = values.get(kMessageId); messageId.isNumber()) {
        entry.hasMessageId = true;
        entry.messageId = static_cast<std::uint16_t>(messageId.intValue());
        client->triples.emplace(tripleKey(entry.incoming, entry.messageId), row);
    }
    // Only outgoing rows are ordered. A missing or non-numeric command type counts as queued, and
    // a missing deadline as minus infinity, so such a row sorts first. Rows with equal deadlines
    // order by row id, e.g. (10.0, 3) before (10.0, 5).
    if (!entry.incoming) {
        const Value command = values.get(kCommandType);
        const Value deadline = values.get(kDeadline);
        entry.queued = !command.isNumber() || command.intValue() == MQTTFlowCommandQueued;
        entry.deadline = deadline.isNumber() ? deadline.doubleValue() : -std::numeric_limits<double>::infinity();
        // Mostly the latest deadline: a message queued or sent now goes last.
        auto& order = entry.queued ? client->queued : client->inFlight;
        order.emplace_hint(order.end(), entry.deadline, row);
    }
    indexed_.emplace(row, entry);
}

// Works from the entry stored at indexing time, not the row's current values, so it still finds
// the old places after a column changed. Of several rows under one triple, only this row's entry
// is removed.
void MQTTCoreDataPersistence::unindex(std::int64_t row) {
    auto found = indexed_.find(row);
    if (found == indexed_.end()) return;
    const Indexed& entry = found->second;
    ClientIndex& client = *entry.client;
    --client.count[entry.incoming ? 1 : 0];
    if (entry.hasMessageId) {
        auto [first, last] = client.triples.equal_range(tripleKey(entry.incoming, entry.messageId));
        for (; first != last; ++first) {
            if (first->second == row) {
                client.triples.erase(first);
                break;
            }
        }
    }
    if (!entry.incoming) (entry.queued ? client.queued : client.inFlight).erase({entry.deadline, row});
    indexed_.erase(found);
}

// A miss reads the whole row from the table and caches it; for a memory-only store rows_ is the
// only copy, so a miss gives null.
const MQTTCoreDataPersistence::Row* MQTTCoreDataPersistence::cachedRow(std::int64_t row) {
    auto cached = rows_.find(row);
    if (cached != rows_.end()) return &cached->second;
    auto* db = database();
    if (!db) return nullptr;
    std::vector<platform::SQLiteDatabase::Row> rows;
    if (!db->execute(kSelectRow, {Value(static_cast<long long>(row))}, &rows) || rows.empty()) return nullptr;
    Row& read = rows_.emplace(row, Row(std::move(rows.front()))).first->second;
    shareClientId(read);
    return &read;
}

// Every change to the table goes through this store, so a row once read
// stays right in the cache until this store changes or deletes it; a flow's
// getters then cost no query.
std::optional<Value> MQTTCoreDataPersistence::readColumn(std::int64_t row, const char* column) {
    // Gives nullopt for an unknown column or a missing row; an unset column of a present row gives
    // a null Value.
    const int index = columnIndex(column);
    if (index < 0) return std::nullopt;
    std::lock_guard lock(mutex_);
    const auto* values = cachedRow(row);  // memory-only: null once the row is gone
    if (!values) return std::nullopt;
    return values->get(static_cast<std::size_t>(index));
}

// A memory-only store changes its cached row alone and ignores an unknown row. A file-backed one
// updates the table inside the open transaction, then the cached copy of the column, re-indexing
// when the column is indexed. If the update fails, the row leaves cache and index, so later reads
// go back to the table.
void MQTTCoreDataPersistence::writeColumn(std::int64_t row, const char* column, Value value) {
    const int index = columnIndex(column);
    if (index < 0) return;
    std::lock_guard lock(mutex_);
    if (memoryOnly()) {
        auto cached = rows_.find(row);
        if (cached == rows_.end()) return;
        cached->second.set(static_cast<std::size_t>(index), std::move(value));
        ++updated_;
        if (index == kClientId) shareClientId(cached->second);
        if (indexedColumn(index)) this->index(row, cached->second);
        return;
    }
    auto* db = database();
    if (!db || !begin(db)) return;
    // The row in the cache first, so the index can follow the change.
    cachedRow(row);
    platform::ErrorPtr error;
    if (!db->execute(std::string("UPDATE MQTTFlow SET ") + column + " = ? WHERE id = ?",
                     {value, Value(static_cast<long long>(row))}, nullptr, &error)) {
        MQTT_LOG_ERROR("[MQTTPersistence] update %s", error ? error->description().c_str() : "(null)");
        rows_.erase(row);
        unindex(row);
        return;
    }
    // changes() is zero when no row had that id.
    updated_ += static_cast<std::uint64_t>(db->changes());
    auto cached = rows_.find(row);
    if (cached != rows_.end()) {
        cached->second.set(static_cast<std::size_t>(index), std::move(value));
        if (index == kClientId) shareClientId(cached->second);
        if (indexedColumn(index)) this->index(row, cached->second);
    }
}

// Counts the outgoing rows not filed as queued.
std::uint64_t MQTTCoreDataPersistence::windowSize(const std::string& clientId) {
    std::lock_guard lock(mutex_);
    return clientIndex(clientId).inFlight.size();
}

std::uint64_t MQTTCoreDataPersistence::flowCountforClientId(const std::string& clientId, bool incomingFlag) {
    std::lock_guard lock(mutex_);
    return clientIndex(clientId).count[incomingFlag ? 1 : 0];
}

std::uint64_t MQTTCoreDataPersistence::queuedCountforClientId(const std::string& clientId) {
    std::lock_guard lock(mutex_);
    return clientIndex(clientId).queued.size();
}

// In deadline order, then row id; a limit of 0 gives no flows.
std::vector<MQTTFlowPtr> MQTTCoreDataPersistence::queuedFlowsforClientId(const std::string& clientId,
                                                                         std::size_t limit) {
    std::lock_guard lock(mutex_);
    std::vector<MQTTFlowPtr> flows;
    for (const auto& [deadline, row] : clientIndex(clientId).queued) {
        if (flows.size() >= limit) break;
        flows.push_back(proxy(row));
    }
    return flows;
}

std::vector<MQTTFlowPtr> MQTTCoreDataPersistence::inFlightFlowsforClientId(const std::string& clientId) {
    std::lock_guard lock(mutex_);
    std::vector<MQTTFlowPtr> flows;
    for (const auto& [deadline, row] : clientIndex(clientId).inFlight) flows.push_back(proxy(row));
    return flows;
}

// Stores a message under its (client, direction, message id) triple, rewriting the newest row of
// that triple if there is one and inserting a row otherwise. The store is refused, returning null,
// when the direction's count is above maxMessages_ or, file-backed, when fileSize_ as last
// measured by sync is above maxSize_. The cache then holds every column of the row, so the flow's
// getters need no query.
MQTTFlowPtr MQTTCoreDataPersistence::storeMessageForClientId(const std::string& clientId, const std::string& topic,
                                                             const platform::Bytes& data, bool retainFlag,
                                                             std::uint8_t qos, std::uint16_t msgId, bool incomingFlag,
                                                             std::uint8_t commandType, double deadline) {
    std::lock_guard lock(mutex_);
    // A session mostly publishes on the same few topics: a run of messages
    // on one topic shares its text.
    if (!lastTopic_ || *lastTopic_ != topic) lastTopic_ = std::make_shared<const std::string>(topic);
    // Every column set, as a row read back from the table would have them.
    const auto values = [&](const ClientIndex& client) {
        Row row;
        row.setClientId(client.id);
        row.setInt(kIncomingFlag, incomingFlag ? 1 : 0);
        row.setInt(kRetainedFlag, retainFlag ? 1 : 0);
        row.setInt(kCommandType, commandType);
        row.setInt(kQosLevel, qos);
        row.setInt(kMessageId, msgId);
        row.setTopic(lastTopic_);
        row.setData(Value(data).sharedBytes());
        row.setDeadline(deadline);
        return row;
    };
    if (memoryOnly()) {
        const ClientIndex& client = clientIndex(clientId);
        if (client.count[incomingFlag ? 1 : 0] > maxMessages_) return nullptr;
        auto row = rowFor(clientId, incomingFlag, msgId);
        if (row) {
            ++updated_;
        } else {
            row = nextRow_++;
            ++inserted_;
        }
        auto& stored = rows_[*row] = values(client);
        index(*row, stored);
        return proxy(*row);
    }
    auto* db = database();
    if (!db) return nullptr;
    const ClientIndex& client = clientIndex(clientId);
    const std::uint64_t n = client.count[incomingFlag ? 1 : 0];
    if (n > maxMessages_ || fileSize_ > maxSize_) return nullptr;
    if (!begin(db)) return nullptr;
    platform::ErrorPtr error;
    std::optional<std::int64_t> row = rowFor(clientId, incomingFlag, msgId);
    std::vector<Value> fields{Value(topic), Value(data), Value(retainFlag ? 1 : 0), Value(static_cast<int>(qos)),
                              Value(static_cast<int>(commandType)), Value(deadline)};
    // A rewrite keeps the row's client id, direction and message id and sets the other columns.
    if (row) {
        fields.emplace_back(static_cast<long long>(*row));
        if (!db->execute("UPDATE MQTTFlow SET topic = ?, data = ?, retainedFlag = ?, qosLevel = ?, commandType = ?, "
                         "deadline = ? WHERE id = ?",
                         fields, nullptr, &error)) {
            MQTT_LOG_ERROR("[MQTTPersistence] store %s", error ? error->description().c_str() : "(null)");
            // Cache and index forget the row, so its state is read back from the table later.
            rows_.erase(*row);
            unindex(*row);
            return nullptr;
        }
        ++updated_;
        index(*row, rows_[*row] = values(client));
    } else {
        // The triple's columns lead, matching the column order of the INSERT below.
        fields.insert(fields.begin(), {Value(clientId), Value(incomingFlag ? 1 : 0), Value(static_cast<int>(msgId))});
        if (!db->execute("INSERT INTO MQTTFlow (clientId, incomingFlag, messageId, topic, data, retainedFlag, qosLevel, "
                         "commandType, deadline) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         fields, nullptr, &error)) {
            MQTT_LOG_ERROR("[MQTTPersistence] store %s", error ? error->description().c_str() : "(null)");
            return nullptr;
        }
        row = db->lastInsertRowId();
        ++inserted_;
        index(*row, rows_[*row] = values(client));
    }
    return proxy(*row);
}

// Returns the flow of an existing triple; otherwise makes a row with only client id, direction and
// message id. An outgoing row made here has no command type or deadline, so index files it as
// queued at minus infinity, ahead of every other queued row, until a write of commandType or
// deadline re-indexes it.
MQTTFlowPtr MQTTCoreDataPersistence::createFlowforClientId(const std::string& clientId, bool incomingFlag,
                                                           std::uint16_t messageId) {
    std::lock_guard lock(mutex_);
    if (auto row = rowFor(clientId, incomingFlag, messageId)) return proxy(*row);
    Row values;
    values.setClientId(clientIndex(clientId).id);
    values.setInt(kIncomingFlag, incomingFlag ? 1 : 0);
    values.setInt(kMessageId, messageId);
    if (memoryOnly()) {
        const std::int64_t row = nextRow_++;
        index(row, rows_[row] = std::move(values));
        ++inserted_;
        return proxy(row);
    }
    auto* db = database();
    if (!db || !begin(db)) return nullptr;
    if (!db->execute("INSERT INTO MQTTFlow (clientId, incomingFlag, messageId) VALUES (?, ?, ?)",
                     {Value(clientId), Value(incomingFlag ? 1 : 0), Value(static_cast<int>(messageId))})) {
        // A failed insert returns null without logging and leaves cache and index untouched.
        return nullptr;
    }
    ++inserted_;
    const std::int64_t row = db->lastInsertRowId();
    index(row, rows_[row] = std::move(values));
    return proxy(row);
}

// Ignores flows this store did not hand out. A file-backed delete drops the cached row even when
// the DELETE fails, while the index then keeps it. sync locks mutex_ itself, so it runs after the
// block has released the lock; the memory-only path returns before it, having nothing to commit.
void MQTTCoreDataPersistence::deleteFlow(const MQTTFlowPtr& flow) {
    auto mine = std::dynamic_pointer_cast<MQTTCoreDataFlow>(flow);
    if (!mine || mine->context().get() != this) return;
    {
        std::lock_guard lock(mutex_);
        if (memoryOnly()) {
            unindex(mine->object());
            deleted_ += rows_.erase(mine->object());
            return;
        }
        auto* db = database();
        if (!db || !begin(db)) return;
        if (db->execute("DELETE FROM MQTTFlow WHERE id = ?", {Value(static_cast<long long>(mine->object()))})) {
            deleted_ += static_cast<std::uint64_t>(db->changes());
            unindex(mine->object());
        }
        rows_.erase(mine->object());
    }
    sync();
}

// The client's index goes first, together with every indexed_ entry pointing at it and lastClient_
// if it names it, so no pointer to the erased entry remains. File-backed, the client's rows are
// counted first, so a client without rows opens no transaction; its cached rows are dropped either
// way.
void MQTTCoreDataPersistence::deleteAllFlowsForClientId(const std::string& clientId) {
    MQTT_LOG_INFO("[MQTTCoreDataPersistence] deleteAllFlowsForClientId %s", clientId.c_str());
    {
        std::lock_guard lock(mutex_);
        if (auto c = clients_.find(clientId); c != clients_.end()) {
            const ClientIndex* client = &c->second;
            std::erase_if(indexed_, [client](const auto& entry) { return entry.second.client == client; });
            if (lastClient_ == client) lastClient_ = nullptr;
            clients_.erase(c);
        }
        if (memoryOnly()) {
            deleted_ += std::erase_if(rows_, [&](const auto& entry) { return ofClient(entry.second, clientId); });
            return;
        }
        auto* db = database();
        if (!db) return;
        std::vector<platform::SQLiteDatabase::Row> rows;
        db->execute("SELECT COUNT(*) FROM MQTTFlow WHERE clientId = ?", {Value(clientId)}, &rows);
        if (!rows.empty() && rows.front()[0].intValue() > 0 && begin(db) &&
            db->execute("DELETE FROM MQTTFlow WHERE clientId = ?", {Value(clientId)})) {
            deleted_ += static_cast<std::uint64_t>(db->changes());
        }
        std::erase_if(rows_, [&](const auto& entry) { return ofClient(entry.second, clientId); });
    }
    sync();
}

// Unlike the queued and in-flight lists, this covers every row of the direction, found by scanning
// rows_ in memory or by a query on the table.
std::vector<MQTTFlowPtr> MQTTCoreDataPersistence::allFlowsforClientId(const std::string& clientId, bool incomingFlag) {
    std::lock_guard lock(mutex_);
    std::vector<MQTTFlowPtr> flows;
    if (memoryOnly()) {
        // By deadline as the database orders them: no deadline first, and
        // equal deadlines by age.
        std::vector<std::pair<std::optional<double>, std::int64_t>> order;
        for (const auto& [row, values] : rows_) {
            if (!matches(values, clientId, incomingFlag)) continue;
            const Value d = values.get(kDeadline);
            order.emplace_back(d.isNumber() ? std::optional<double>(d.doubleValue()) : std::nullopt, row);
        }
        // The pair order does it: std::optional compares empty as least, and the row id then
        // breaks ties.
        std::sort(order.begin(), order.end());
        flows.reserve(order.size());
        for (const auto& entry : order) flows.push_back(proxy(entry.second));
        return flows;
    }
    auto* db = database();
    if (!db) return flows;
    std::vector<platform::SQLiteDatabase::Row> rows;
    platform::ErrorPtr error;
    if (!db->execute("SELECT id FROM MQTTFlow WHERE clientId = ? AND incomingFlag = ? ORDER BY deadline ASC",
                     {Value(clientId), Value(incomingFlag ? 1 : 0)}, &rows, &error)) {
        MQTT_LOG_ERROR("[MQTTPersistence] allFlowsforClientId %s", error ? error->description().c_str() : "(null)");
        return flows;
    }
    flows.reserve(rows.size());
    for (const auto& r : rows) flows.push_back(proxy(r[0].intValue()));
    return flows;
}

// Only looks up; an unknown triple gives null without creating a row.
MQTTFlowPtr MQTTCoreDataPersistence::flowforClientId(const std::string& clientId, bool incomingFlag,
                                                     std::uint16_t messageId) {
    MQTT_LOG_VERBOSE("flowforClientId requestingPerform");
    std::lock_guard lock(mutex_);
    MQTT_LOG_VERBOSE("flowforClientId performing");
    auto row = rowFor(clientId, incomingFlag, messageId);
    MQTT_LOG_VERBOSE("flowforClientId performed");
    return row ? proxy(*row) : nullptr;
}

// Checks opened_ so a sync never opens the database itself; a memory-only store, or one without an
// open transaction, returns at once. The counters are reset only when COMMIT ended the
// transaction, and sizes are measured on every sync that gets that far.
void MQTTCoreDataPersistence::sync() {
    std::lock_guard lock(mutex_);
    auto* db = opened_ ? db_.get() : nullptr;
    if (!db || !db->inTransaction()) return;
    MQTT_LOG_VERBOSE("[MQTTPersistence] pre-sync: i%lu u%lu d%lu", static_cast<unsigned long>(inserted_),
                     static_cast<unsigned long>(updated_), static_cast<unsigned long>(deleted_));
    platform::ErrorPtr error;
    if (!db->execute("COMMIT", {}, nullptr, &error)) {
        // The changes stay in the open transaction and go with the next sync.
        MQTT_LOG_ERROR("[MQTTPersistence] sync error %s", error ? error->description().c_str() : "(null)");
    }
    if (db->inTransaction()) {
        MQTT_LOG_ERROR("[MQTTPersistence] sync not complete");
    } else {
        inserted_ = updated_ = deleted_ = 0;
    }
    MQTT_LOG_VERBOSE("[MQTTPersistence] postsync: i%lu u%lu d%lu", static_cast<unsigned long>(inserted_),
                     static_cast<unsigned long>(updated_), static_cast<unsigned long>(deleted_));
    sizes();
}

// Runs under the caller's lock. A missing file counts as zero bytes; free space is the blocks open
// to unprivileged users times the fragment size, and zero when statvfs fails.
void MQTTCoreDataPersistence::sizes() {
    if (fileBacked_) {
        const std::string path = storePath();
        // The store is the database file and its write-ahead log together.
        fileSize_ = 0;
        for (const std::string& file : {path, path + "-wal"}) {
            struct stat st {};
            if (::stat(file.c_str(), &st) == 0) fileSize_ += static_cast<std::uint64_t>(st.st_size);
        }
        struct statvfs fs {};
        fileSystemFreeSize_ =
            ::statvfs(path.c_str(), &fs) == 0 ? static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize : 0;
    } else {
        fileSize_ = 0;
        fileSystemFreeSize_ = 0;
    }
    MQTT_LOG_VERBOSE("[MQTTPersistence] sizes %llu/%llu", static_cast<unsigned long long>(fileSize_),
                     static_cast<unsigned long long>(fileSystemFreeSize_));
}

std::uint64_t MQTTCoreDataPersistence::maxWindowSize() const {
    std::lock_guard lock(mutex_);
    return maxWindowSize_;
}
void MQTTCoreDataPersistence::setMaxWindowSize(std::uint64_t size) {
    std::lock_guard lock(mutex_);
    maxWindowSize_ = size;
}
std::uint64_t MQTTCoreDataPersistence::maxMessages() const {
    std::lock_guard lock(mutex_);
    return maxMessages_;
}
void MQTTCoreDataPersistence::setMaxMessages(std::uint64_t messages) {
    std::lock_guard lock(mutex_);
    maxMessages_ = messages;
}
// Gives the requested mode before first use and the mode in force after it.
bool MQTTCoreDataPersistence::persistent() const {
    std::lock_guard lock(mutex_);
    return opened_ ? fileBacked_ : persistent_;
}
// After first use only a change is refused; setting the mode already in force is accepted.
void MQTTCoreDataPersistence::setPersistent(bool persistent) {
    std::lock_guard lock(mutex_);
    if (opened_ && persistent != fileBacked_) {
        // Switching now would hide the flows already stored.
        MQTT_LOG_WARNING("[MQTTPersistence] persistent changed after first use ignored");
        return;
    }
    persistent_ = persistent;
}
std::uint64_t MQTTCoreDataPersistence::maxSize() const {
    std::lock_guard lock(mutex_);
    return maxSize_;
}
// Compared, when a message is stored, with fileSize_ as measured at the last sync.
void MQTTCoreDataPersistence::setMaxSize(std::uint64_t size) {
    std::lock_guard lock(mutex_);
    maxSize_ = size;
}
std::uint64_t MQTTCoreDataPersistence::fileSize() const {
    std::lock_guard lock(mutex_);
    return fileSize_;
}
std::uint64_t MQTTCoreDataPersistence::fileSystemFreeSize() const {
    std::lock_guard lock(mutex_);
    return fileSystemFreeSize_;
}

}  // namespace pellix
