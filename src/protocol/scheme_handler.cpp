#include "protocol/scheme_handler.h"

#include "pages/pages.h"
#include "platform/app.h"
#include "protocol/site.h"

#include <pthread.h>

namespace quorvane_desktop::protocol {

namespace {

constexpr std::size_t request_stack_size = 2 * 1024 * 1024;

struct Job {
    platform::App* app;
    platform::SchemeRequest request;
    platform::SchemeResponder responder;
};

void serve(Job& job)
{
    const Site& site = job.app->state<Site>();
    Reply reply = serve_app_request(site, job.request.method, job.request.path, pages::account_html());
    job.responder.respond(platform::SchemeReply { reply.status, std::move(reply.headers), std::move(reply.body) });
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
    auto job = std::make_unique<Job>(Job { &app, std::move(request), std::move(responder) });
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
    job->responder.respond(platform::SchemeReply { 500, {}, {} });
}

} // namespace quorvane_desktop::protocol
