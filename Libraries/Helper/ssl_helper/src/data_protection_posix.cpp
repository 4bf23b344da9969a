// Protection of stored secrets on this system, in place of an account-bound protection service: AES-256-GCM
// under one machine key. The key is 32 bytes from the library's generator, made on first use and kept in
// "<machine data directory>/keys/data-protection.key" (mode 0600, in a directory of mode 0700), owned by
// the account the server runs under; nothing else on the machine can read it. There is no built-in key
// and no fallback: without the key file nothing is protected and nothing unprotects.
//
// A protected block is "OXDP", a version byte, a 12-byte random nonce, the cipher text and the 16-byte tag;
// the first five bytes are authenticated with the text. A block that was changed, cut, or made under
// another machine's key fails the tag check and is refused. Losing the key file loses every protected
// setting, so a key file that looks wrong is refused, never replaced.

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <memory>

#include "Helper/data_directories.h"
#include "Helper/directory.h"
#include "Helper/path_text.h"
#include "Helper/ssl/data_protection.h"
#include "Helper/ssl/openssl_handles.h"

#include "key_material.h"

namespace OrvixSrv::SSL {

namespace {

constexpr char kKeyDirectory[] = "keys";
constexpr char kKeyFile[] = "data-protection.key";
constexpr char kKeyTemplate[] = ".data-protection.key.XXXXXX";

constexpr std::size_t kKeyLength = 32;
constexpr std::size_t kNonceLength = 12;
constexpr std::size_t kTagLength = 16;
constexpr std::array<uint8_t, 5> kHeader = {'O', 'X', 'D', 'P', 1};
constexpr std::size_t kOverhead = kHeader.size() + kNonceLength + kTagLength;
// The cipher takes int lengths; longer inputs go through in pieces.
constexpr std::size_t kPiece = std::size_t{1} << 30;

// The key in memory, wiped when it goes.
struct MachineKey {
    uint8_t bytes[kKeyLength] = {};
    ~MachineKey() { OPENSSL_cleanse(bytes, sizeof(bytes)); }
};

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// The directory exists as a real directory of this account, closed to everyone else.
bool private_directory(std::string const& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
        return false;
    }
    return (status.st_mode & 077) == 0 || ::chmod(path.c_str(), 0700) == 0;
}

bool read_exactly(int fd, uint8_t* target, std::size_t count) {
    while (count > 0) {
        ssize_t const got = ::read(fd, target, count);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        target += got;
        count -= static_cast<std::size_t>(got);
    }
    return true;
}

bool write_exactly(int fd, uint8_t const* source, std::size_t count) {
    while (count > 0) {
        ssize_t const put = ::write(fd, source, count);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        source += put;
        count -= static_cast<std::size_t>(put);
    }
    return true;
}

enum class KeyRead { Read, Missing, Refused };

KeyRead read_key(std::string const& path, MachineKey& key) {
    int const fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? KeyRead::Missing : KeyRead::Refused;
    }
    struct stat status {};
    bool ok = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
              status.st_size == static_cast<off_t>(kKeyLength);
    if (ok && (status.st_mode & 077) != 0) {
        ok = ::fchmod(fd, 0600) == 0;
    }
    ok = ok && read_exactly(fd, key.bytes, kKeyLength);
    ::close(fd);
    return ok ? KeyRead::Read : KeyRead::Refused;
}

// Writes a new key under a temporary name and links it into place, so that of two processes making the key
// at the same time one wins and the other reads the winner's key.
bool create_key(std::string const& directory, std::string const& path, MachineKey& key) {
    if (RAND_bytes(key.bytes, static_cast<int>(kKeyLength)) != 1) {
        return false;
    }
    std::string temporary = File::combine(directory, kKeyTemplate);
    int const fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        return false;
    }
    bool const written = ::fchmod(fd, 0600) == 0 && write_exactly(fd, key.bytes, kKeyLength) && ::fsync(fd) == 0;
    ::close(fd);
    bool linked = written && ::link(temporary.c_str(), path.c_str()) == 0;
    bool const lost_race = written && !linked && errno == EEXIST;
    ::unlink(temporary.c_str());
    if (lost_race) {
        linked = read_key(path, key) == KeyRead::Read;
    }
    return linked;
}

bool machine_key(MachineKey& key) {
    std::string const data_directory = File::machine_data_directory();
    if (data_directory.empty() || !File::create_directories(data_directory)) {
        return false;
    }
    std::string const directory = File::combine(data_directory, kKeyDirectory);
    if (!private_directory(directory)) {
        return false;
    }
    std::string const path = File::combine(directory, kKeyFile);
    switch (read_key(path, key)) {
    case KeyRead::Read: return true;
    case KeyRead::Missing: return create_key(directory, path, key);
    case KeyRead::Refused: break;
    }
    return false;
}

bool seal(MachineKey const& key, std::vector<uint8_t> const& plain, std::vector<uint8_t>& out) {
    uint8_t nonce[kNonceLength];
    if (RAND_bytes(nonce, static_cast<int>(kNonceLength)) != 1) {
        return false;
    }
    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLength), nullptr) != 1 ||
        EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.bytes, nonce) != 1 ||
        EVP_EncryptUpdate(context.get(), nullptr, &length, kHeader.data(), static_cast<int>(kHeader.size())) != 1) {
        return false;
    }
    std::vector<uint8_t> sealed(plain.size() + kOverhead);
    std::copy(kHeader.begin(), kHeader.end(), sealed.begin());
    std::copy(nonce, nonce + kNonceLength, sealed.begin() + kHeader.size());
    uint8_t* target = sealed.data() + kHeader.size() + kNonceLength;
    for (std::size_t position = 0; position < plain.size();) {
        std::size_t const piece = std::min(kPiece, plain.size() - position);
        if (EVP_EncryptUpdate(context.get(), target, &length, plain.data() + position, static_cast<int>(piece)) != 1) {
            return false;
        }
        target += length;
        position += piece;
    }
    if (EVP_EncryptFinal_ex(context.get(), target, &length) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLength),
                            sealed.data() + sealed.size() - kTagLength) != 1) {
        return false;
    }
    out = std::move(sealed);
    return true;
}

bool open_sealed(MachineKey const& key, std::vector<uint8_t> const& sealed, std::vector<uint8_t>& out) {
    if (sealed.size() < kOverhead || !std::equal(kHeader.begin(), kHeader.end(), sealed.begin())) {
        return false;
    }
    uint8_t const* nonce = sealed.data() + kHeader.size();
    uint8_t const* cipher = nonce + kNonceLength;
    std::size_t const cipher_length = sealed.size() - kOverhead;
    // The library does not write through the tag pointer when it is set for checking.
    auto* tag = const_cast<uint8_t*>(sealed.data() + sealed.size() - kTagLength);

    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLength), nullptr) != 1 ||
        EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.bytes, nonce) != 1 ||
        EVP_DecryptUpdate(context.get(), nullptr, &length, kHeader.data(), static_cast<int>(kHeader.size())) != 1) {
        return false;
    }
    std::vector<uint8_t> plain(cipher_length);
    uint8_t* target = plain.data();
    bool ok = true;
    for (std::size_t position = 0; ok && position < cipher_length;) {
        std::size_t const piece = std::min(kPiece, cipher_length - position);
        ok = EVP_DecryptUpdate(context.get(), target, &length, cipher + position, static_cast<int>(piece)) == 1;
        target += length;
        position += piece;
    }
    ok = ok && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLength), tag) == 1 &&
         EVP_DecryptFinal_ex(context.get(), target, &length) == 1;
    if (!ok) {
        // Text that failed the check is not the secret; it is not handed out.
        wipe(plain);
        return false;
    }
    out = std::move(plain);
    return true;
}

}  // namespace

bool protect_data(std::vector<uint8_t> const& plain, std::vector<uint8_t>& out) {
    out.clear();
    if (plain.empty()) {
        return true;
    }
    MachineKey key;
    return machine_key(key) && seal(key, plain, out);
}

bool unprotect_data(std::vector<uint8_t> const& protected_bytes, std::vector<uint8_t>& out) {
    wipe(out);
    if (protected_bytes.empty()) {
        return true;
    }
    // A block that is not ours is refused before the key file is touched.
    if (protected_bytes.size() < kOverhead || !std::equal(kHeader.begin(), kHeader.end(), protected_bytes.begin())) {
        return false;
    }
    MachineKey key;
    return machine_key(key) && open_sealed(key, protected_bytes, out);
}

}  // namespace OrvixSrv::SSL
