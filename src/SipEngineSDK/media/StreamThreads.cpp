/*
 * Runs each streaming task of a GStreamer pipeline on a std::thread of its own, using a task-pool
 * subclass whose push starts the thread and whose join joins it. A bus sync handler, installed
 * once per pipeline, gives that pool to every task when the task's stream-status CREATE message is
 * posted. The same handler calls the owner's error hook. launchPipeline parses the launch text,
 * takes ownership of the result and installs the handler.
 */
#include "SipEngineSDK/media/StreamThreads.h"

#include <thread>

namespace client::media {

namespace {

struct JoinedTaskPool {
    GstTaskPool parent;
};

struct JoinedTaskPoolClass {
    GstTaskPoolClass parent;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-function-type"
G_DEFINE_TYPE(JoinedTaskPool, joined_task_pool, GST_TYPE_TASK_POOL)
#pragma GCC diagnostic pop

void prepare(GstTaskPool*, GError**) {}
void cleanup(GstTaskPool*) {}

// The handle GStreamer keeps is a heap std::thread; join or disposeHandle casts it back and
// deletes it. A thread that cannot be started becomes a GError and a null handle.
gpointer push(GstTaskPool*, GstTaskPoolFunction function, gpointer data, GError** error) {
    try {
        return new std::thread([function, data] { function(data); });
    } catch (const std::system_error& e) {
        g_set_error(error, GST_CORE_ERROR, GST_CORE_ERROR_FAILED, "cannot start a streaming thread: %s", e.what());
        return nullptr;
    }
}

void join(GstTaskPool*, gpointer id) {
    auto* thread = static_cast<std::thread*>(id);
    // Calling join on a thread that is not joinable throws, so the check guards against a thread
    // already joined or detached.
    if (thread->joinable()) thread->join();
    delete thread;
}

// A handle given up without a join: the task ended on its own.
void disposeHandle(GstTaskPool*, gpointer id) {
    auto* thread = static_cast<std::thread*>(id);
    // Deleting a std::thread that is still joinable calls std::terminate, so the thread is
    // detached and left to finish on its own.
    if (thread->joinable()) thread->detach();
    delete thread;
}

void joined_task_pool_class_init(JoinedTaskPoolClass* klass) {
    GstTaskPoolClass* pool = GST_TASK_POOL_CLASS(klass);
    pool->prepare = prepare;
    pool->cleanup = cleanup;
    pool->push = push;
    pool->join = join;
    pool->dispose_handle = disposeHandle;
}

void joined_task_pool_init(JoinedTaskPool*) {}

// What the bus's sync handler needs; the bus owns it.
struct BusHooks {
    GstTaskPool* pool;
    std::function<void()> onError;
    ~BusHooks() { gst_object_unref(pool); }
};

// Runs on the posting thread before the message is queued; every message is passed on to the bus.
// The pool is set at CREATE, which comes before the task's thread starts, so the task's thread is
// started by this pool.
GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data) {
    auto* hooks = static_cast<BusHooks*>(data);
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        if (hooks->onError) hooks->onError();
        return GST_BUS_PASS;
    }
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_STREAM_STATUS) return GST_BUS_PASS;
    GstStreamStatusType type;
    GstElement* owner = nullptr;
    gst_message_parse_stream_status(message, &type, &owner);
    if (type != GST_STREAM_STATUS_TYPE_CREATE) return GST_BUS_PASS;
    const GValue* value = gst_message_get_stream_status_object(message);
    if (value && G_VALUE_HOLDS(value, GST_TYPE_TASK)) {
        gst_task_set_pool(GST_TASK(g_value_get_object(value)), hooks->pool);
    }
    return GST_BUS_PASS;
}

}  // namespace

void runTasksOnOwnThreads(GstElement* pipeline, std::function<void()> onError) {
    // The new pool's single reference belongs to the hooks, and ~BusHooks releases it when the bus
    // frees them.
    auto* hooks = new BusHooks{GST_TASK_POOL(g_object_new(joined_task_pool_get_type(), nullptr)), std::move(onError)};
    GstBus* bus = gst_element_get_bus(pipeline);
    // The bus keeps the pool and the error hook until the pipeline is freed.
    gst_bus_set_sync_handler(bus, &onBusMessage, hooks, [](gpointer p) { delete static_cast<BusHooks*>(p); });
    // gst_element_get_bus returns a new reference; only that one is released here, and the
    // pipeline keeps its bus.
    gst_object_unref(bus);
}

GstElement* launchPipeline(const std::string& description, const char* failure, std::string& error,
                           std::function<void()> onError) {
    GError* parseError = nullptr;
    GstElement* pipeline =
        gst_parse_launch_full(description.c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &parseError);
    // Either a null pipeline or a set error counts as a failure. A partly built pipeline is
    // released, and `failure` is the text used when the parser gave no message.
    if (!pipeline || parseError) {
        error = parseError ? parseError->message : failure;
        if (parseError) g_error_free(parseError);
        if (pipeline) gst_object_unref(pipeline);
        return nullptr;
    }
    // The parser's result is floating; sinking it makes the caller hold an ordinary reference that
    // it must unref.
    gst_object_ref_sink(pipeline);
    runTasksOnOwnThreads(pipeline, std::move(onError));
    return pipeline;
}

}  // namespace client::media
