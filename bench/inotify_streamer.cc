// Reference streamer for the latency benchmark: the least a CGI event stream can do to carry a
// file change to the browser. It waits on inotify for the session's slots.json to be written
// or replaced and sends it at once, with no polling. Not part of the product.
//   CGI: QUERY_STRING id=<name>; streams $KAELIX_SESSIONS_DIR/<name>/slots.json
#include <sys/inotify.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace {

// The id parameter of a plain query such as id=name&x=y (the benchmark sends no escapes).
std::string id_param(const char* query) {
    std::string_view text = query != nullptr ? query : "";
    std::size_t at = text.starts_with("id=") ? 0 : text.find("&id=");
    if (at == std::string_view::npos) {
        return {};
    }
    text.remove_prefix(text.find('=', at) + 1);
    return std::string(text.substr(0, text.find('&')));
}

// Writes the slots event of the file's bytes (line ends as spaces); false when the client is gone.
bool send_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string data(std::istreambuf_iterator<char>(in), {});
    for (char& c : data) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    std::string event = "event: slots\ndata: " + data + "\n\n";
    return std::fwrite(event.data(), 1, event.size(), stdout) == event.size() && std::fflush(stdout) == 0;
}

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    const char* root = std::getenv("KAELIX_SESSIONS_DIR");
    const std::string id = id_param(std::getenv("QUERY_STRING"));
    if (root == nullptr || id.empty() || id.find_first_of("./") != std::string::npos) {
        std::fputs("Status: 400\r\nContent-Type: text/plain\r\n\r\nbad id\n", stdout);
        return 0;
    }
    const std::string dir = std::string(root) + "/" + id;
    const std::string file = dir + "/slots.json";
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::fputs("Content-Type: text/event-stream\r\nCache-Control: no-cache\r\n\r\n", stdout);
    std::printf("event: init\ndata: {\"id\":\"%s\"}\n\n", id.c_str());

    const int watch = inotify_init1(IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0 || !send_file(file)) {
        return 0;
    }
    alignas(inotify_event) char buffer[8192];
    for (;;) {
        const ssize_t length = read(watch, buffer, sizeof buffer);
        if (length <= 0) {
            return 0;
        }
        bool changed = false;
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            changed = changed || (event->len > 0 && std::strcmp(event->name, "slots.json") == 0);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        if (changed && !send_file(file)) {
            return 0;
        }
    }
}
