// The HTTP response writer: the head and body as one buffer, with a reason phrase for every status the
// servers answer with.
#include "utl_httpresponse.h"

#include "utl_assert.h"

namespace {

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 503: return "Service Unavailable";
    default: break;
  }
  SUTL_INTERNAL_ERROR("ERROR, HTTP status without a reason phrase\n");
  return "";
}

}  // namespace

std::string sutl_HttpResponseBytes(const sutl_HttpResponse& response, bool headOnly) {
  std::string text = "HTTP/1.1 " + std::to_string(response.status) + " " + ReasonPhrase(response.status) +
                     "\r\nContent-Type: " + response.contentType +
                     "\r\nContent-Length: " + std::to_string(response.body.size()) + "\r\nConnection: close\r\n" +
                     response.extraFields + "\r\n";
  if (!headOnly) text += response.body;
  return text;
}
