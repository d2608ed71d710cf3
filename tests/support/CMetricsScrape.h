#ifndef TESTS_SUPPORT_CMETRICSSCRAPE_H
#define TESTS_SUPPORT_CMETRICSSCRAPE_H

#include <string>

// Reads a scrape endpoint the way a collector does, over a plain socket.
class CMetricsScrape
{
public:
    // The body of "GET `path`" on 127.0.0.1:`port`, with the status line
    // and headers left in `head`. Empty, with `head` saying why, when
    // nothing answered within 10 s.
    static std::string Get(int port, std::string& head, const std::string& path = "/metrics");
    // What `promtool check metrics` says of `text`, and its exit status:
    // 0 for text a collector takes without complaint.
    static int Check(const std::string& text, std::string& said);
    // The value of the sample written exactly as `series` (name and
    // labels), or -1 when the text holds none.
    static double Value(const std::string& text, const std::string& series);
};

#endif
