// libcurl and libcrypto, loaded when first called. Most runs of the program
// are short hook and search commands that never post anything; linking these
// libraries directly would make every one of them load some forty shared
// objects at start-up (about 5 ms). The program is therefore not linked
// against them: the entry points it uses are defined here and forward to the
// library, opened with dlopen on first use. A library that cannot be opened
// makes its calls fail as the library's own failures would.
//
// Using another entry point of these libraries means adding it here; the
// link fails until then.
// The type-checking macros would turn the definitions below into macro calls.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/evp.h>

#include <cstdarg>

namespace {

void* open_library(const char* name) { return ::dlopen(name, RTLD_NOW | RTLD_LOCAL); }

void* curl_library() {
  static void* const handle = open_library("libcurl.so.4");
  return handle;
}

void* crypto_library() {
  static void* const handle = open_library("libcrypto.so.3");
  return handle;
}

// The library's own definition of `name`, with the type of ours.
template <class Fn>
Fn* entry(void* library, const char* name, Fn* /*ours*/) {
  return library != nullptr ? reinterpret_cast<Fn*>(::dlsym(library, name)) : nullptr;
}

#define CURL_ENTRY(name) static auto* const real = entry(curl_library(), #name, &::name)
#define CRYPTO_ENTRY(name) static auto* const real = entry(crypto_library(), #name, &::name)

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  CURL_ENTRY(curl_global_init);
  return real != nullptr ? real(flags) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  CURL_ENTRY(curl_easy_strerror);
  return real != nullptr ? real(code) : "the HTTP library (libcurl) cannot be loaded";
}

CURL* curl_easy_init() {
  CURL_ENTRY(curl_easy_init);
  return real != nullptr ? real() : nullptr;
}

void curl_easy_cleanup(CURL* handle) {
  CURL_ENTRY(curl_easy_cleanup);
  if (real != nullptr) real(handle);
}

CURLcode curl_easy_perform(CURL* handle) {
  CURL_ENTRY(curl_easy_perform);
  return real != nullptr ? real(handle) : CURLE_FAILED_INIT;
}

// One argument follows the option; its type depends on the option's range.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  CURL_ENTRY(curl_easy_setopt);
  if (real == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = real(handle, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = real(handle, option, va_arg(args, void*));  // objects, strings, lists, functions
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = real(handle, option, va_arg(args, curl_off_t));
  } else {
    rc = real(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return rc;
}

// One pointer follows the info code.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  CURL_ENTRY(curl_easy_getinfo);
  if (real == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  const CURLcode rc = real(handle, info, va_arg(args, void*));
  va_end(args);
  return rc;
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  CURL_ENTRY(curl_slist_append);
  return real != nullptr ? real(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  CURL_ENTRY(curl_slist_free_all);
  if (real != nullptr) real(list);
}

void curl_free(void* p) {
  CURL_ENTRY(curl_free);
  if (real != nullptr) real(p);
}

CURLU* curl_url() {
  CURL_ENTRY(curl_url);
  return real != nullptr ? real() : nullptr;
}

void curl_url_cleanup(CURLU* handle) {
  CURL_ENTRY(curl_url_cleanup);
  if (real != nullptr) real(handle);
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  CURL_ENTRY(curl_url_set);
  return real != nullptr ? real(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  CURL_ENTRY(curl_url_get);
  return real != nullptr ? real(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

const EVP_MD* EVP_sha256() {
  CRYPTO_ENTRY(EVP_sha256);
  return real != nullptr ? real() : nullptr;
}

int EVP_Digest(const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type,
               ENGINE* impl) {
  CRYPTO_ENTRY(EVP_Digest);
  return real != nullptr && type != nullptr ? real(data, count, md, size, type, impl) : 0;
}

}  // extern "C"
