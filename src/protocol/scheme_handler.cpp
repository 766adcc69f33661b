#include "protocol/scheme_handler.h"

#include "pages/pages.h"
#include "platform/web/app.h"
#include "protocol/site.h"

#include <pthread.h>

namespace quorvane_desktop::protocol {

namespace {

constexpr std::size_t request_stack_size = 2 * 1024 * 1024;

// A request's thread holds what it serves from, so that it needs nothing of the application that may end first.
struct Job {
    std::shared_ptr<const Site> site;
    platform::SchemeRequest request;
    platform::SchemeResponder responder;
};

void serve(Job& job)
{
    Reply reply = serve_app_request(*job.site, job.request.method, job.request.path, pages::account_html());
    job.responder.respond(
        platform::SchemeReply { reply.status, std::move(reply.headers), std::move(reply.body), std::move(reply.file) });
}

void* request_thread(void* data) noexcept
{
    std::unique_ptr<Job> job(static_cast<Job*>(data));
    serve(*job);
    return nullptr;
}

} // namespace

void app_scheme_handler(platform::App& app, platform::SchemeRequest request, platform::SchemeResponder responder)
{
    std::shared_ptr<const Site> site = app.try_state<Site>();
    if (!site)
        platform::App::state_missing(Site::type_name);
    auto job = std::make_unique<Job>(Job { std::move(site), std::move(request), std::move(responder) });
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, request_stack_size);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int error = pthread_create(&thread, &attributes, request_thread, job.get());
    pthread_attr_destroy(&attributes);
    if (error == 0) {
        job.release();
        return;
    }
    // Without a thread the request still gets an answer; the process goes on.
    job->responder.respond(platform::SchemeReply { 500, {}, {}, {} });
}

} // namespace quorvane_desktop::protocol
