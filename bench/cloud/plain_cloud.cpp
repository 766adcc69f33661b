// The floor of the cloud row: the same 64 MiB POST and GET by a plain libcurl program, a fresh handle for each
// transfer as the shell makes, the POST sent from a buffer it holds and the GET received into a growing buffer.
// plain_cloud <get url> <post url> <bytes> <repetitions>; prints {"post":[ms…],"get":[ms…]}.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <curl/curl.h>
#include <string>
#include <vector>

namespace {

size_t keep(char* data, size_t size, size_t count, void* user)
{
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

double transfer(const std::string& url, const std::string* body, std::size_t expected)
{
    const auto start = std::chrono::steady_clock::now();
    CURL* curl = curl_easy_init();
    std::string received;
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    if (body) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body->size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    }
    const CURLcode code = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (code != CURLE_OK || received.size() != expected) {
        std::fprintf(stderr, "plain transfer failed: %s, %zu bytes\n", curl_easy_strerror(code), received.size());
        std::exit(1);
    }
    return ms;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5)
        return 2;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::size_t size = std::strtoull(argv[3], nullptr, 10);
    const int reps = std::atoi(argv[4]);
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        body[i] = static_cast<char>(i * 131 + 7);
    std::vector<double> posts, gets;
    for (int i = 0; i < reps; ++i) {
        posts.push_back(transfer(argv[2], &body, 2));
        gets.push_back(transfer(argv[1], nullptr, size));
    }
    auto list = [](const std::vector<double>& times) {
        std::string text = "[";
        for (std::size_t i = 0; i < times.size(); ++i)
            text += (i ? "," : "") + std::to_string(times[i]);
        return text + "]";
    };
    std::printf("{\"post\":%s,\"get\":%s}\n", list(posts).c_str(), list(gets).c_str());
    return 0;
}
