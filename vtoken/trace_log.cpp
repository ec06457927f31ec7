/*
 * Keeps a bounded in-memory list of hex lines for a token's commands, answers and optional frames.
 * Every line can also be copied to a file, and that copy is not subject to the bound or to Clear.
 */
#include "vtoken/trace_log.h"

namespace vtoken {

TraceLog::~TraceLog() {
    if (m_copy)
        std::fclose(m_copy);
}

bool TraceLog::CopyTo(const std::string& path) {
    // "w" creates or truncates the file; the 'e' flag is the glibc extension that opens it
    // close-on-exec. A failed open keeps any earlier copy file.
    std::FILE* file = std::fopen(path.c_str(), "we");
    if (!file)
        return false;
    if (m_copy)
        std::fclose(m_copy);
    m_copy = file;
    return true;
}

void TraceLog::Frame(char marker, bool out, const uint8_t* bytes, size_t length) {
    if (!m_frames)
        return;
    const char prefix[2] = {marker, '\0'};
    Add(prefix, out ? '>' : '<', bytes, length);
}

void TraceLog::Add(const char* marker, char direction, const uint8_t* bytes, size_t length) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string line;
    // The three extra bytes cover a one-character marker, the direction and the blank.
    line.reserve(3 + 2 * length);
    if (marker)
        line += marker;
    line += direction;
    line += ' ';
    for (size_t i = 0; i < length; ++i) {
        line += kHex[bytes[i] >> 4];
        line += kHex[bytes[i] & 0x0F];
    }
    if (m_copy) {
        std::fwrite(line.data(), 1, line.size(), m_copy);
        std::fputc('\n', m_copy);
        // The flush after each line keeps the file complete up to the last line even if the daemon
        // dies.
        std::fflush(m_copy);
    }
    // At 8192 lines the oldest is dropped before the new one is added, so the list never grows
    // past kMaxLines.
    if (m_lines.size() == kMaxLines)
        m_lines.pop_front();
    m_lines.push_back(std::move(line));
}

std::string TraceLog::Text() const {
    std::string text;
    for (const std::string& line : m_lines) {
        text += line;
        text += '\n';
    }
    return text;
}

} // namespace vtoken
