/*
 * Turns a TokenImage into bytes and back, and stores it as one file in a state directory.
 * SerializeImage writes an 8-byte magic, a format version, the device fields and then each
 * application with its PINs, two file maps and containers. All integers are big-endian, every
 * string or blob sits behind a 4-byte length, and a SHA-256 digest of everything before it ends
 * the image. ParseImage checks size, magic and digest before ImageReader reads the body in the
 * same order, then it range-checks the fields. LoadImage and SaveImage wrap these with file I/O
 * and wipe the buffers that held the serialised PINs and keys.
 */
#include "vtoken/applet/image_store.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace vtoken {
namespace {

// Compared byte for byte over all eight bytes, trailing zero included.
constexpr uint8_t kMagic[8] = {'V', 'T', 'O', 'K', 'I', 'M', 'G', 0};
// ParseImage refuses any other value, so a change to the layout below needs a new version for
// readers to tell the formats apart.
constexpr uint32_t kFormatVersion = 1;
constexpr size_t kDigestSize = SHA256_DIGEST_LENGTH;

class ImageWriter {
public:
    void U8(uint8_t v) { m_out.push_back(v); }
    void U16(uint16_t v) {
        U8(static_cast<uint8_t>(v >> 8));
        U8(static_cast<uint8_t>(v));
    }
    void U32(uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            U8(static_cast<uint8_t>(v >> shift));
    }
    // Every Blob and Text goes through here, so the reader learns each size before copying.
    void Bytes(const uint8_t* p, size_t n) {
        U32(static_cast<uint32_t>(n));
        m_out.insert(m_out.end(), p, p + n);
    }
    void Blob(const std::vector<uint8_t>& v) { Bytes(v.data(), v.size()); }
    void Text(const std::string& s) { Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
    std::vector<uint8_t>& Out() { return m_out; }

private:
    std::vector<uint8_t> m_out;
};

// Reads what ImageWriter wrote; the first overrun marks the reader failed and every later read
// returns zero, so a parse is checked once at the end.
class ImageReader {
public:
    ImageReader(const uint8_t* p, size_t n) : m_p(p), m_n(n) {}
    bool Failed() const { return m_failed; }
    bool AtEnd() const { return m_pos == m_n; }
    void Fail() { m_failed = true; }
    uint8_t U8() { return Take(1) ? m_p[m_pos++] : 0; }
    // The high byte is read in its own statement because the evaluation order of the two operands
    // of | is unspecified; folding both reads into one expression could swap the bytes.
    uint16_t U16() {
        uint16_t hi = U8();
        return static_cast<uint16_t>((hi << 8) | U8());
    }
    uint32_t U32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = (v << 8) | U8();
        return v;
    }
    std::vector<uint8_t> Blob() {
        uint32_t n = U32();
        // A length past the end fails the reader and yields an empty blob without attempting the
        // copy.
        if (!Take(n))
            return {};
        std::vector<uint8_t> v(m_p + m_pos, m_p + m_pos + n);
        m_pos += n;
        return v;
    }
    std::string Text() {
        std::vector<uint8_t> v = Blob();
        return std::string(v.begin(), v.end());
    }
    // A count of records that follow; each record takes at least one byte, so a count larger than
    // what is left is a corrupt image (and would make the parser allocate without bound).
    uint32_t Count() {
        uint32_t n = U32();
        // With 10 bytes left, a count of 11 cannot be met by records of at least one byte, so it
        // fails and returns 0, and the caller's loop never runs.
        if (n > m_n - m_pos)
            m_failed = true;
        return m_failed ? 0 : n;
    }

private:
    bool Take(size_t n) {
        // Written as m_n - m_pos < n rather than m_pos + n > m_n, so a huge length from a corrupt
        // image cannot overflow the sum; m_pos never exceeds m_n.
        if (m_failed || m_n - m_pos < n) {
            m_failed = true;
            return false;
        }
        return true;
    }
    const uint8_t* m_p;
    size_t m_n;
    size_t m_pos = 0;
    bool m_failed = false;
};

void WritePin(ImageWriter& w, const PinRecord& pin) {
    w.Text(pin.value);
    w.U8(pin.maxRetries);
    w.U8(pin.triesLeft);
    w.U8(pin.isDefault ? 1 : 0);
}

PinRecord ReadPin(ImageReader& r) {
    PinRecord pin;
    pin.value = r.Text();
    pin.maxRetries = r.U8();
    pin.triesLeft = r.U8();
    uint8_t isDefault = r.U8();
    // The retry limit must be 1 to 15, tries left must not exceed it, and the default flag must be
    // exactly 0 or 1; anything else marks the image malformed.
    if (isDefault > 1 || pin.triesLeft > pin.maxRetries || pin.maxRetries == 0 || pin.maxRetries > 15)
        r.Fail();
    pin.isDefault = isDefault == 1;
    return pin;
}

void WriteFiles(ImageWriter& w, const std::map<std::string, TokenFile>& files) {
    w.U32(static_cast<uint32_t>(files.size()));
    for (const auto& [name, file] : files) {
        w.Text(name);
        w.U8(file.readRights);
        w.U8(file.writeRights);
        w.Blob(file.content);
    }
}

std::map<std::string, TokenFile> ReadFiles(ImageReader& r) {
    std::map<std::string, TokenFile> files;
    uint32_t count = r.Count();
    // The loop also stops at the first failure, so a corrupt count cannot drive reads past the
    // damage.
    for (uint32_t i = 0; i < count && !r.Failed(); ++i) {
        std::string name = r.Text();
        TokenFile file;
        file.readRights = r.U8();
        file.writeRights = r.U8();
        file.content = r.Blob();
        // size is not stored; it is rebuilt from the content length, so a loaded file always has a
        // matching size.
        file.size = static_cast<uint32_t>(file.content.size());
        // An empty or repeated name fails the image; emplace refuses the repeat and reports it
        // through .second.
        if (name.empty() || !files.emplace(name, std::move(file)).second)
            r.Fail();
    }
    return files;
}

void WriteKeyPair(ImageWriter& w, const KeyPairRecord& key) {
    w.U8(static_cast<uint8_t>(key.kind));
    w.U32(key.bits);
    w.Blob(key.privateKeyDer);
}

KeyPairRecord ReadKeyPair(ImageReader& r) {
    KeyPairRecord key;
    uint8_t kind = r.U8();
    // Kind bytes above Sm2 are refused; within range the byte is cast straight to KeyKind, and
    // bits and DER are taken as stored.
    if (kind > static_cast<uint8_t>(KeyKind::Sm2))
        r.Fail();
    key.kind = static_cast<KeyKind>(kind);
    key.bits = r.U32();
    key.privateKeyDer = r.Blob();
    return key;
}

void WriteContainers(ImageWriter& w, const std::map<std::string, ContainerRecord>& containers) {
    w.U32(static_cast<uint32_t>(containers.size()));
    for (const auto& [name, c] : containers) {
        w.Text(name);
        w.U16(c.id);
        WriteKeyPair(w, c.signingKey);
        WriteKeyPair(w, c.exchangeKey);
        w.Blob(c.signingCertificate);
        w.Blob(c.exchangeCertificate);
    }
}

std::map<std::string, ContainerRecord> ReadContainers(ImageReader& r) {
    std::map<std::string, ContainerRecord> containers;
    uint32_t count = r.Count();
    for (uint32_t i = 0; i < count && !r.Failed(); ++i) {
        std::string name = r.Text();
        ContainerRecord c;
        c.id = r.U16();
        c.signingKey = ReadKeyPair(r);
        c.exchangeKey = ReadKeyPair(r);
        c.signingCertificate = r.Blob();
        c.exchangeCertificate = r.Blob();
        if (name.empty() || !containers.emplace(name, std::move(c)).second)
            r.Fail();
    }
    return containers;
}

// SHA-256 of n bytes into out; the length written back is not used because kDigestSize is fixed.
void Digest(const uint8_t* p, size_t n, uint8_t out[kDigestSize]) {
    unsigned int len = 0;
    EVP_Digest(p, n, out, &len, EVP_sha256(), nullptr);
}

std::string SystemError(const std::string& what, const std::string& path) {
    // Reads errno, so it must be called before any other system call that may change it.
    return what + " " + path + ": " + std::strerror(errno);
}

// Owns a file descriptor for the duration of one save or load.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int Get() const { return m_fd; }
    // m_fd is cleared before closing, so the destructor never closes the same descriptor again
    // whether or not close succeeds; the result tells the caller whether close failed.
    bool Close() {
        int fd = m_fd;
        m_fd = -1;
        return ::close(fd) == 0;
    }

private:
    int m_fd;
};

} // namespace

std::vector<uint8_t> SerializeImage(const TokenImage& image) {
    ImageWriter w;
    // The magic goes in first and is covered by the digest along with everything else.
    w.Out().assign(kMagic, kMagic + sizeof kMagic);
    w.U32(kFormatVersion);
    w.Text(image.label);
    w.Text(image.serial);
    w.Blob(image.devAuthKey);
    w.U8(image.devAuthMaxRetries);
    w.U8(image.devAuthTriesLeft);
    w.U32(image.totalSpace);
    w.U16(image.nextApplicationId);
    w.U32(static_cast<uint32_t>(image.applications.size()));
    for (const auto& [name, app] : image.applications) {
        w.Text(name);
        w.U16(app.id);
        WritePin(w, app.adminPin);
        WritePin(w, app.userPin);
        w.U32(app.createFileRights);
        w.U16(app.nextContainerId);
        WriteFiles(w, app.files);
        WriteFiles(w, app.filesEx);
        WriteContainers(w, app.containers);
    }
    // The digest covers magic, version and body; it is appended last and so excludes itself.
    uint8_t digest[kDigestSize];
    Digest(w.Out().data(), w.Out().size(), digest);
    w.Out().insert(w.Out().end(), digest, digest + kDigestSize);
    // Moves the buffer out rather than copying the serialised secrets.
    return std::move(w.Out());
}

bool ParseImage(const std::vector<uint8_t>& bytes, TokenImage* image, std::string* error) {
    auto refuse = [error](const char* why) {
        if (error)
            *error = why;
        return false;
    };
    // Smallest acceptable file: 8 magic bytes, 4 version bytes and 32 digest bytes, 44 in all.
    if (bytes.size() < sizeof kMagic + 4 + kDigestSize)
        return refuse("token image is truncated");
    if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
        return refuse("not a token image");
    size_t bodySize = bytes.size() - kDigestSize;
    uint8_t digest[kDigestSize];
    // The digest is checked over the whole body first, so a truncated or altered file is refused
    // before any of it is parsed.
    Digest(bytes.data(), bodySize, digest);
    if (std::memcmp(digest, bytes.data() + bodySize, kDigestSize) != 0)
        return refuse("token image is corrupt or truncated (checksum mismatch)");

    // The reader spans only what lies between magic and digest, so AtEnd below means the body was
    // consumed exactly.
    ImageReader r(bytes.data() + sizeof kMagic, bodySize - sizeof kMagic);
    if (r.U32() != kFormatVersion)
        return refuse("token image has an unknown format version");
    // Parsing fills a local image, so *image is changed only on success.
    TokenImage parsed;
    parsed.label = r.Text();
    parsed.serial = r.Text();
    parsed.devAuthKey = r.Blob();
    parsed.devAuthMaxRetries = r.U8();
    parsed.devAuthTriesLeft = r.U8();
    parsed.totalSpace = r.U32();
    parsed.nextApplicationId = r.U16();
    uint32_t count = r.Count();
    for (uint32_t i = 0; i < count && !r.Failed(); ++i) {
        std::string name = r.Text();
        ApplicationRecord app;
        app.id = r.U16();
        app.adminPin = ReadPin(r);
        app.userPin = ReadPin(r);
        app.createFileRights = r.U32();
        app.nextContainerId = r.U16();
        app.files = ReadFiles(r);
        app.filesEx = ReadFiles(r);
        app.containers = ReadContainers(r);
        if (name.empty() || !parsed.applications.emplace(name, std::move(app)).second)
            r.Fail();
    }
    // A failure anywhere in the chain shows up here once, because ImageReader turns later reads
    // into zeros; leftover bytes also count as malformed.
    if (r.Failed() || !r.AtEnd())
        return refuse("token image is malformed");
    // The device key must be exactly 16 bytes, and its tries left may not exceed its retry limit.
    if (parsed.devAuthKey.size() != 16 || parsed.devAuthTriesLeft > parsed.devAuthMaxRetries)
        return refuse("token image has an invalid device key record");
    *image = std::move(parsed);
    return true;
}

ImageLoad LoadImage(const std::string& dir, TokenImage* image, std::string* error) {
    std::string path = dir + "/" + kImageFileName;
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) {
        // A missing file is its own outcome, Missing rather than Refused, and leaves error
        // untouched.
        if (errno == ENOENT)
            return ImageLoad::Missing;
        if (error)
            *error = SystemError("cannot open", path);
        return ImageLoad::Refused;
    }
    std::vector<uint8_t> bytes;
    uint8_t buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        // Interrupted reads are retried; any other read error refuses the load.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            if (error)
                *error = SystemError("cannot read", path);
            return ImageLoad::Refused;
        }
        if (n == 0)
            break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    // The stack buffer and the byte copy held serialised PINs and keys, so both are cleansed
    // whether or not parsing succeeds.
    OPENSSL_cleanse(buffer, sizeof buffer);
    std::string why;
    bool parsed = ParseImage(bytes, image, &why);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (!parsed) {
        if (error)
            *error = path + ": " + why;
        return ImageLoad::Refused;
    }
    return ImageLoad::Loaded;
}

bool SaveImage(const std::string& dir, const TokenImage& image, std::string* error) {
    // The serialised image holds the PINs and keys: wipe it however the save ends.
    struct WipedImage {
        std::vector<uint8_t> bytes;
        ~WipedImage() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    } serialised{SerializeImage(image)};
    const std::vector<uint8_t>& bytes = serialised.bytes;
    std::string path = dir + "/" + kImageFileName;
    std::string temporary = path + ".tmp";
    // SystemError is built before unlink runs, so the message carries the errno of the failed
    // step, not that of the cleanup.
    auto fail = [&](const std::string& what, const std::string& which) {
        if (error)
            *error = SystemError(what, which);
        ::unlink(temporary.c_str());
        return false;
    };
    {
        // Made anew, never opened through whatever is at the name: a link left there (the state
        // directory may be one others write into) would receive the PINs and keys.
        ::unlink(temporary.c_str());
        // O_EXCL with O_NOFOLLOW fails if anything, a symbolic link included, has reappeared at
        // the name since the unlink, and mode 0600 limits the file to its owner.
        FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.Get() < 0)
            return fail("cannot create", temporary);
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd.Get(), bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return fail("cannot write", temporary);
            done += static_cast<size_t>(n);
        }
        // The data is synced before the rename, so after a crash the name holds either the old
        // image or the complete new one.
        if (::fsync(fd.Get()) != 0)
            return fail("cannot sync", temporary);
        // The close result is checked because close can report a write error that write did not.
        if (!fd.Close())
            return fail("cannot close", temporary);
    }
    // rename replaces the old image in one step; on failure the temporary file is removed.
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        return fail("cannot replace", path);
    // Syncing the directory makes the rename itself durable; the new image is already in place, so
    // a failure here reports an error without removing anything.
    FileDescriptor directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.Get() < 0 || ::fsync(directory.Get()) != 0) {
        if (error)
            *error = SystemError("cannot sync directory", dir);
        return false;
    }
    return true;
}

} // namespace vtoken
