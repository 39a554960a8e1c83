#pragma once
// Test helpers of the node parsers: a node as one JSON summary (compared whole against a table
// row) and base64 encoders for building links.
#include <string>

#include <QtCore/QByteArray>

#include "client/nodes/model/server_node.h"

namespace kq::test {

inline nlohmann::ordered_json nodeSummary(const ServerNode& node) {
  const auto opt = [](const std::optional<std::string>& s) { return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(); };
  return {{"name", node.name()},         {"server", node.server()},   {"port", node.port()},
          {"protocol", node.protocol()}, {"uuid", opt(node.uuid())},  {"alterId", opt(node.alterId())},
          {"network", opt(node.network())}, {"security", opt(node.security())}, {"caps", node.caps()},
          {"settings", node.settings()}};
}

inline std::string base64(const std::string& bytes) {
  return QByteArray::fromStdString(bytes).toBase64().toStdString();
}

inline std::string base64UrlUnpadded(const std::string& bytes) {
  return QByteArray::fromStdString(bytes)
      .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
      .toStdString();
}

}  // namespace kq::test
