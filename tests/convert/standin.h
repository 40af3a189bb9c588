// The conversion-and-render stand-in (peers/convert/server.mjs) as a child
// process: HTTPS on 127.0.0.1 with a throw-away CA this process trusts, and the
// environment pointed at it for the lifetime of the object.
#pragma once

#include <string>
#include <vector>

#include "platform/json_util.h"
#include "platform/process.h"
#include "support/support.h"

namespace kd::test {

class ConvertService {
public:
    explicit ConvertService(const std::string& key);
    ~ConvertService();
    bool ok() const { return !m_base.empty(); }
    const std::string& base() const { return m_base; }
    void set(const Json& settings);
    void reset();
    // The requests received, oldest first.
    Json log();
    std::vector<std::string> paths();  // "METHOD /path" of each request

private:
    void control(const std::string& path, const Json& body);
    Child m_child;
    int m_control = 0;
    std::string m_base;
};

std::string sha256_hex(const std::string& s);
// Tools that judge a saved file by its format.
int pdf_pages(const std::string& path);
std::string pdf_page_size(const std::string& path);  // "W x H" in points
bool zip_has(const std::string& path, const std::string& member);
// Width and height of a decoded PNG, {0, 0} when it does not decode.
std::pair<int, int> png_size(const std::string& path);

}  // namespace kd::test
