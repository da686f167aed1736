// The page schemes: app:// answers with the embedded pages under the content-security policy,
// asset:// with the files the asset scope admits.
#include <filesystem>
#include <optional>
#include <string>

#include "narv/desktop/picture_preview.hpp"
#include "windows.hpp"

namespace narv::desktop {

namespace {

// Borrows body: the stream takes its own reference, so callers drop theirs afterwards. An empty
// policy sends no policy header.
void finish(WebKitURISchemeRequest* request, int status, const std::string& type, GBytes* body,
            const std::string& policy) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, guint(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // WebKit does not hand the content type it was given to the page's fetch; the header does.
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  if (!policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  // The response takes over the headers, which is why they are not freed below with the other
  // objects.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Desktop::Impl*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  try {
    PageResponse r = serve_page(*impl->options.pages, path ? path : "/", impl->options.policy);
    // The bytes point into this heap string instead of copying it, and the string is deleted when
    // the last reference to them goes.
    auto* heap = new std::string(std::move(r.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
    finish(request, r.status, r.content_type, bytes, r.policy);
    g_bytes_unref(bytes);
  } catch (const std::exception& e) {
    // A damaged embedded file throws in serve_page; the exception must not unwind through WebKit's
    // C code, so the request ends with an error instead.
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, e.what());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }
}

namespace {

// Streams the file rather than loading it, so a large one costs no memory of its size. A file that
// cannot be opened becomes a 404.
void serve_file(WebKitURISchemeRequest* request, const std::filesystem::path& file) {
  GFile* gfile = g_file_new_for_path(file.c_str());
  GError* error = nullptr;
  GFileInputStream* stream = g_file_read(gfile, nullptr, &error);
  GFileInfo* info = stream ? g_file_input_stream_query_info(stream, G_FILE_ATTRIBUTE_STANDARD_SIZE, nullptr, nullptr)
                           : nullptr;
  if (!stream) {
    GBytes* body = g_bytes_new_static("not found", 9);
    finish(request, 404, "text/plain", body, "");
    g_bytes_unref(body);
    if (error) g_error_free(error);
    g_object_unref(gfile);
    return;
  }
  // -1 tells WebKit that the length is unknown.
  gint64 size = info ? g_file_info_get_size(info) : -1;
  gboolean uncertain = FALSE;
  // Guessed from the name alone, as no content is passed.
  gchar* type = g_content_type_guess(file.c_str(), nullptr, 0, &uncertain);
  gchar* mime = type ? g_content_type_get_mime_type(type) : nullptr;
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(G_INPUT_STREAM(stream), size);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime ? mime : "application/octet-stream");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_free(mime);
  g_free(type);
  if (info) g_object_unref(info);
  g_object_unref(stream);
  g_object_unref(gfile);
}

// A preview asked for: made on a worker thread (a large picture takes a second or more to
// decode), then served on the window thread; a file that makes no preview is served as it is.
struct PreviewJob {
  std::filesystem::path file;
  int side;
  // Written by the worker before it returns the task and read by the callback after that, so it
  // needs no lock; empty when picture_preview made nothing.
  std::optional<std::string> png;
};

void serve_preview(WebKitURISchemeRequest* request, std::filesystem::path file, int side) {
  // The task holds a reference to the request as its source object, which keeps it alive until the
  // answer; the callback runs in the main context that started the task, not on the worker.
  GTask* task = g_task_new(
      request, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        auto* request = WEBKIT_URI_SCHEME_REQUEST(source);
        auto* job = static_cast<PreviewJob*>(g_task_get_task_data(G_TASK(result)));
        if (job->png) {
          auto* heap = new std::string(std::move(*job->png));
          GBytes* bytes = g_bytes_new_with_free_func(
              heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
          finish(request, 200, "image/png", bytes, "");
          g_bytes_unref(bytes);
        } else {
          // Also the way for a picture that already fits: 200 by 100 with a side of 256 is sent as
          // it is.
          serve_file(request, job->file);
        }
      },
      nullptr);
  g_task_set_task_data(task, new PreviewJob{std::move(file), side, std::nullopt},
                       [](gpointer p) { delete static_cast<PreviewJob*>(p); });
  g_task_run_in_thread(task, [](GTask* task, gpointer, gpointer data, GCancellable*) {
    auto* job = static_cast<PreviewJob*>(data);
    job->png = picture_preview(job->file, job->side);
    g_task_return_boolean(task, TRUE);
  });
  // Drops only this function's reference; the running task has its own until the callback has been
  // called.
  g_object_unref(task);
}

}  // namespace

void on_asset_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Desktop::Impl*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto file = impl->scope.resolve(path ? path : "");
  // No file is opened or previewed for a path the scope does not resolve.
  if (!file) {
    GBytes* body = g_bytes_new_static("forbidden", 9);
    finish(request, 403, "text/plain", body, "");
    g_bytes_unref(body);
    return;
  }
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // Read from the full URI because the path carries no query; ?preview=256 asks for a preview,
  // while a side outside 16 to 4096 gets the file itself.
  if (auto side = preview_side(uri ? uri : "")) return serve_preview(request, *file, *side);
  serve_file(request, *file);
}

}  // namespace narv::desktop
