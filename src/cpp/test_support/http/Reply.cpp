/*
 * Builds HTTP/1.1 replies as a list of steps, where a step is some bytes and the delay that
 * belongs to them, plus an ending. The static makers start a reply with its head or with raw
 * bytes, and the chained calls append to it. No call checks that the result is well-formed HTTP,
 * so a test can compose broken replies as well.
 */
#include <test_support/http/Reply.hpp>

#include <cstdio>
#include <map>

namespace tavrind {
namespace test {
namespace http {

std::string reasonPhrase(int status)
{
   static const std::map<int, std::string> phrases = {{100, "Continue"},
                                                      {101, "Switching Protocols"},
                                                      {200, "OK"},
                                                      {201, "Created"},
                                                      {202, "Accepted"},
                                                      {204, "No Content"},
                                                      {301, "Moved Permanently"},
                                                      {302, "Found"},
                                                      {304, "Not Modified"},
                                                      {400, "Bad Request"},
                                                      {401, "Unauthorized"},
                                                      {403, "Forbidden"},
                                                      {404, "Not Found"},
                                                      {405, "Method Not Allowed"},
                                                      {409, "Conflict"},
                                                      {410, "Gone"},
                                                      {422, "Unprocessable Entity"},
                                                      {429, "Too Many Requests"},
                                                      {500, "Internal Server Error"},
                                                      {502, "Bad Gateway"},
                                                      {503, "Service Unavailable"},
                                                      {504, "Gateway Timeout"}};
   auto found = phrases.find(status);
   // A status outside the table still gets a phrase, which keeps the status line in its usual
   // three parts.
   return found == phrases.end() ? "Status" : found->second;
}

// Headers are written in the given order with nothing added, so a body length has to be among them
// already.
std::string head(int status, const Headers& headers)
{
   std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
   for (const Header& header : headers)
      text += header.name + ": " + header.value + "\r\n";
   return text + "\r\n";
}

std::string chunk(const std::string& data)
{
   // The size is in hexadecimal: 26 bytes of data give "1a". Empty data gives "0" and thus the
   // same bytes as lastChunk(), which ends the body for the client.
   char size[32];
   std::snprintf(size, sizeof(size), "%zx\r\n", data.size());
   return size + data + "\r\n";
}

std::string lastChunk()
{
   return "0\r\n\r\n";
}

Reply Reply::withBody(int status, const std::string& body, Headers headers)
{
   // Added behind the caller's headers even if they hold a Content-Length already.
   headers.push_back({"Content-Length", std::to_string(body.size())});
   // Head and body become two separate steps. write() returns a reference to the temporary reply,
   // which is copied into the result before the temporary goes away.
   return headOnly(status, std::move(headers)).write(body);
}

Reply Reply::json(int status, const std::string& body)
{
   return withBody(status, body, {{"Content-Type", "application/json"}});
}

// Gives the head alone; the caller adds the body with chunk() and finishes it with last().
Reply Reply::chunked(int status, Headers headers)
{
   headers.push_back({"Transfer-Encoding", "chunked"});
   return headOnly(status, std::move(headers));
}

Reply Reply::headOnly(int status, Headers headers)
{
   return raw(head(status, headers));
}

Reply Reply::raw(const std::string& bytes)
{
   Reply reply;
   reply.write(bytes);
   return reply;
}

Reply& Reply::write(const std::string& bytes, std::chrono::milliseconds delay)
{
   steps.push_back({delay, bytes});
   return *this;
}

Reply& Reply::chunk(const std::string& data, std::chrono::milliseconds delay)
{
   // The qualifier is needed, since the member of the same name hides the free function here.
   return write(http::chunk(data), delay);
}

Reply& Reply::last(std::chrono::milliseconds delay)
{
   return write(lastChunk(), delay);
}

Reply& Reply::end(Ending how)
{
   ending = how;
   return *this;
}

// Joins the steps in order and leaves out the delays and the ending.
std::string Reply::bytes() const
{
   std::string all;
   for (const Step& step : steps)
      all += step.bytes;
   return all;
}

} // namespace http
} // namespace test
} // namespace tavrind
