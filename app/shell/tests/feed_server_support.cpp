/*
 * Answers HTTP requests on the loopback interface with one stored status and body, whatever the
 * method or path. Bytes gather per socket until the request's head is complete; then the reply is
 * written and the connection closed.
 */
#include "app/shell/tests/feed_server_support.h"

#include <QTcpSocket>

#include <stdexcept>

namespace ombrix::app::testing {

FeedServer::FeedServer() {
    // Port 0 lets the system pick a free port, which url() reads back.
    if (!server_.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("the feed server cannot listen");
    connect(&server_, &QTcpServer::newConnection, this, [this] {
        // One signal can stand for several waiting connections, so the queue is drained.
        while (QTcpSocket* socket = server_.nextPendingConnection()) {
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { answer(*socket); });
        }
    });
}

std::string FeedServer::url() const {
    return "http://127.0.0.1:" + std::to_string(server_.serverPort()) + "/appcast.xml";
}

void FeedServer::serve(QByteArray body, int status) {
    body_ = std::move(body);
    status_ = status;
}

void FeedServer::answer(QTcpSocket& socket) {
    // The request's head is all a GET sends; answer once it has arrived.
    QByteArray received = socket.property("received").toByteArray() + socket.readAll();
    // A head may arrive in pieces; keeping them on the socket stops connections from mixing.
    socket.setProperty("received", received);
    if (!received.contains("\r\n\r\n")) return;
    ++requests_;
    socket.write("HTTP/1.1 " + QByteArray::number(status_) +
                 " Whatever\r\nContent-Type: "
                 "application/rss+xml\r\nConnection: close\r\nContent-Length: " +
                 QByteArray::number(body_.size()) + "\r\n\r\n" + body_);
    // Closes only after the pending bytes are written; the disconnect then deletes the socket.
    socket.disconnectFromHost();
}

// Both strings go in unescaped, so they must already be valid XML text.
QByteArray FeedServer::feed(const std::string& version, const std::string& page) {
    return QByteArray(
               "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
               "<rss version=\"2.0\" xmlns:ombrix=\"https://vantor.com/xml/ombrix-updates\">"
               "<channel><title>Ombrix</title><item><title>Ombrix</title><link>") +
           QByteArray::fromStdString(page) + "</link><ombrix:version>" +
           QByteArray::fromStdString(version) + "</ombrix:version></item></channel></rss>\n";
}

}  // namespace ombrix::app::testing
