// A web-process extension that plays a compromised renderer: once a document has loaded, whatever its address, it
// sends a command that claims to come from the app's own page, and shows the answer as the document's title.

#include "platform/web/bridge/wire.h"

#include <string>
#include <webkit2/webkit-web-extension.h>

namespace wire = quorvane_desktop::platform::bridge::wire;

namespace {

void show(WebKitWebPage* page, const std::string& text)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // The main frame is all this test module needs; the deprecation concerns pages with frames in other processes.
    JSCContext* context = webkit_frame_get_js_context(webkit_web_page_get_main_frame(page));
#pragma GCC diagnostic pop
    JSCValue* document = jsc_context_get_value(context, "document");
    JSCValue* title = jsc_value_new_string(context, text.c_str());
    jsc_value_object_set_property(document, "title", title);
    g_object_unref(title);
    g_object_unref(document);
    g_object_unref(context);
}

void on_reply(GObject* source, GAsyncResult* result, gpointer) noexcept
{
    auto* page = WEBKIT_WEB_PAGE(source);
    WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(page, result, nullptr);
    if (!reply) {
        show(page, "forged: no answer");
        return;
    }
    guint32 kind = 0;
    const char* text = nullptr;
    guint64 size = 0;
    g_variant_get(webkit_user_message_get_parameters(reply), "(u&st)", &kind, &text, &size);
    show(page, std::string("forged: ") + (kind == static_cast<guint32>(wire::Kind::error) ? "error " : "ok ") + text);
    g_object_unref(reply);
}

void on_document_loaded(WebKitWebPage* page, gpointer) noexcept
{
    GVariant* headers = g_variant_new_array(G_VARIANT_TYPE("(ss)"), nullptr, 0);
    GVariant* parameters = g_variant_new("(ssus@a(ss)t)", "quorvane://localhost/index.html", "qv_stat",
        static_cast<guint32>(wire::Kind::json), R"({"path":"/etc/hostname"})", headers, guint64 { 0 });
    webkit_web_page_send_message_to_view(
        page, webkit_user_message_new(wire::invoke_name, parameters), nullptr, on_reply, nullptr);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) noexcept
{
    g_signal_connect(page, "document-loaded", G_CALLBACK(on_document_loaded), nullptr);
}

} // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension);

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension)
{
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
