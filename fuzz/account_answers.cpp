// The website's answers as the account code reads them: any body, however deep, is an answer or none.
#include "account/website.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace quorvane_desktop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    platform::HttpResponse response;
    response.status = 200;
    response.body.assign(reinterpret_cast<const char*>(data), size);
    auto answer = account::read_json_answer(response);
    for (const char* key : { "device_code", "user_code", "verification_uri", "access_token", "error", "data" }) {
        (void)account::text_member(answer, key);
        (void)account::non_negative_integer_member(answer, key);
    }
    return 0;
}
