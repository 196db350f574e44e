// A web server on the loopback interface for the updater's tests: it answers every request with
// the body it was given and counts the requests.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTcpServer>

#include <string>

namespace ombrix::app::testing {

/// Main thread only; listens on 127.0.0.1 at a free port.
class FeedServer final : public QObject {
public:
    FeedServer();

    /// The URL of the feed ("http://127.0.0.1:PORT/appcast.xml").
    [[nodiscard]] std::string url() const;
    /// What the next requests get, with HTTP status `status`.
    void serve(QByteArray body, int status = 200);
    [[nodiscard]] int requests() const { return requests_; }

    /// A feed of one item, version `version`, release page `page`.
    [[nodiscard]] static QByteArray feed(const std::string& version,
                                         const std::string& page = "https://vantor.com/ombrix/2.0");

private:
    void answer(QTcpSocket& socket);

    QTcpServer server_;
    QByteArray body_;
    int status_ = 200;
    int requests_ = 0;
};

}  // namespace ombrix::app::testing
