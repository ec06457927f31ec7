/*
 * Builds and parses length-prefixed little-endian messages and moves them over a Unix stream
 * socket. Writer appends fields after a 4-byte placeholder, and Finish then fills it with the body
 * length. Reader walks a body, and once it fails it stays failed. ReceiveMessage reads one message
 * with two exact-size blocking reads. MessageReader buffers whatever recv returns, keeps the bytes
 * of any message that follows, and can poll before it blocks. ConnectTo and Call give a client one
 * request and answer over a connected socket.
 */
#include "vtoken/wire_protocol.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vtoken::wire {

Writer& Writer::U8(uint8_t v) {
    m_bytes.push_back(v);
    return *this;
}

Writer& Writer::U32(uint32_t v) {
    // Least significant byte first: 0x01020304 is written as 04 03 02 01.
    for (int shift = 0; shift < 32; shift += 8)
        m_bytes.push_back(static_cast<uint8_t>(v >> shift));
    return *this;
}

Writer& Writer::Str(const std::string& s) {
    U32(static_cast<uint32_t>(s.size()));
    m_bytes.insert(m_bytes.end(), s.begin(), s.end());
    return *this;
}

Writer& Writer::Bytes(const uint8_t* p, size_t n) {
    if (n != 0)
        m_bytes.insert(m_bytes.end(), p, p + n);
    return *this;
}

void Writer::Clear() {
    // Wipes the old contents before shrinking, because resizing down keeps the same storage and
    // would leave them in memory.
    explicit_bzero(m_bytes.data(), m_bytes.size());
    Reset();
}

const std::vector<uint8_t>& Writer::Finish() {
    // The body is everything after the prefix: U8 then U32 makes 9 bytes, so the prefix becomes 05
    // 00 00 00. Calling Finish again rewrites the prefix.
    const uint32_t body = static_cast<uint32_t>(m_bytes.size() - 4);
    for (int i = 0; i < 4; ++i)
        m_bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(body >> (8 * i));
    return m_bytes;
}

bool Reader::Take(size_t count) {
    // Comparing against m_n - m_pos avoids overflow in m_pos + count; once the flag is set, every
    // later read fails, even of zero bytes.
    if (m_failed || count > m_n - m_pos) {
        m_failed = true;
        return false;
    }
    return true;
}

uint8_t Reader::U8() {
    if (!Take(1))
        return 0;
    return m_p[m_pos++];
}

uint32_t Reader::U32() {
    if (!Take(4))
        return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(m_p[m_pos++]) << (8 * i);
    return v;
}

std::string Reader::Str() {
    const uint32_t n = U32();
    // A length larger than what remains fails here, before any string is allocated.
    if (!Take(n))
        return {};
    std::string s(reinterpret_cast<const char*>(m_p + m_pos), n);
    m_pos += n;
    return s;
}

const uint8_t* Reader::Bytes(size_t count) {
    if (!Take(count))
        return nullptr;
    const uint8_t* p = m_p + m_pos;
    m_pos += count;
    return p;
}

bool SendAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE;
        // partial sends are continued from where they stopped.
        const ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

static bool ReceiveAll(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t got = ::recv(fd, p, n, 0);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero means the peer closed, which fails even partway through a message.
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool ReceiveMessage(int fd, std::vector<uint8_t>* body) {
    uint8_t prefix[4];
    if (!ReceiveAll(fd, prefix, sizeof prefix))
        return false;
    const uint32_t length = static_cast<uint32_t>(prefix[0]) | static_cast<uint32_t>(prefix[1]) << 8 |
                            static_cast<uint32_t>(prefix[2]) << 16 | static_cast<uint32_t>(prefix[3]) << 24;
    // The length is checked before resizing, so a peer cannot force a huge allocation; after a
    // failure the stream is out of step and cannot be read further.
    if (length > kMaxMessage)
        return false;
    body->resize(length);
    return length == 0 || ReceiveAll(fd, body->data(), length);
}

bool MessageReader::Fill(int fd, bool spin) {
    // An empty buffer rewinds to the front; a tail that reaches the end is moved to the front, so
    // the buffer does not keep growing.
    if (m_start == m_end) {
        m_start = m_end = 0;
    } else if (m_end == m_buffer.size()) {
        std::memmove(m_buffer.data(), m_buffer.data() + m_start, m_end - m_start);
        m_end -= m_start;
        m_start = 0;
    }
    // Keeps at least 4096 free bytes for recv, growing to 16384 past the data.
    if (m_buffer.size() - m_end < 4096)
        m_buffer.resize(m_end + 16384);
    if (spin && m_spinMicros > 0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(m_spinMicros);
        do {
            const ssize_t got = ::recv(fd, m_buffer.data() + m_end, m_buffer.size() - m_end, MSG_DONTWAIT);
            if (got > 0) {
                m_end += static_cast<size_t>(got);
                return true;
            }
            // EAGAIN keeps polling until the deadline, then falls through to a blocking recv; end
            // of stream or any other error fails.
            if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                return false;
        } while (std::chrono::steady_clock::now() < until);
    }
    for (;;) {
        const ssize_t got = ::recv(fd, m_buffer.data() + m_end, m_buffer.size() - m_end, 0);
        if (got > 0) {
            m_end += static_cast<size_t>(got);
            return true;
        }
        if (got == 0 || errno != EINTR)
            return false;
    }
}

bool MessageReader::Next(int fd, std::vector<uint8_t>* body) {
    bool first = true;
    // Only the first fill of a call may spin; later fills wait for bytes of a message that has
    // already begun.
    while (m_end - m_start < 4) {
        if (!Fill(fd, first))
            return false;
        first = false;
    }
    const uint8_t* prefix = m_buffer.data() + m_start;
    const uint32_t length = static_cast<uint32_t>(prefix[0]) | static_cast<uint32_t>(prefix[1]) << 8 |
                            static_cast<uint32_t>(prefix[2]) << 16 | static_cast<uint32_t>(prefix[3]) << 24;
    if (length > kMaxMessage)
        return false;
    // Example: with m_start 16000 in a 16384-byte buffer and a 1000-byte body, the unread bytes
    // move to the front and no growth is needed.
    if (m_buffer.size() - m_start < 4 + static_cast<size_t>(length) && m_start > 0) {
        std::memmove(m_buffer.data(), m_buffer.data() + m_start, m_end - m_start);
        m_end -= m_start;
        m_start = 0;
    }
    if (m_buffer.size() < m_start + 4 + length)
        m_buffer.resize(m_start + 4 + length);
    while (m_end - m_start < 4 + static_cast<size_t>(length))
        if (!Fill(fd, false))
            return false;
    body->assign(m_buffer.begin() + static_cast<std::ptrdiff_t>(m_start + 4),
                 m_buffer.begin() + static_cast<std::ptrdiff_t>(m_start + 4 + length));
    // Bytes after this message stay buffered for the next call.
    m_start += 4 + length;
    return true;
}

int ConnectTo(const std::string& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path also needs room for the terminating NUL, hence >=; an empty path is refused with
    // the same errno.
    if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // errno is saved so that close cannot overwrite the connect error.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

bool Call(int fd, const std::vector<uint8_t>& request, std::vector<uint8_t>* answer) {
    // The request must already carry its prefix from Finish; the answer is read with exact-size
    // reads, so no bytes are left behind.
    return SendAll(fd, request.data(), request.size()) && ReceiveMessage(fd, answer);
}

} // namespace vtoken::wire
