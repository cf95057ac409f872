/*
 * Starts a python3 script behind a popen pipe and hands its output over line by line; a peer that
 * started is closed once, by finish or else by the destructor.
 */
#include "soc_peer.h"

#include <gtest/gtest.h>

#include <cstdlib>

SocPeer::SocPeer(const std::string& args) {
    out_ = popen((soc_peer_command() + " " + args).c_str(), "r");
    EXPECT_NE(out_, nullptr) << "python3 could not be started";
}

SocPeer::~SocPeer() {
    finish();
}

std::string SocPeer::line() {
    if (!out_) return "";
    char buffer[512];
    if (!std::fgets(buffer, sizeof buffer, out_)) return "";
    std::string s = buffer;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

int SocPeer::finish() {
    if (!out_) return -1;
    // pclose waits until the script exits; clearing out_ makes a later finish return -1 instead of
    // closing twice.
    int status = pclose(out_);
    out_ = nullptr;
    return status;
}

std::string soc_peer_command() {
    return std::string("python3 '") + SOC_PEER_SCRIPT + "'";
}

std::string soc_peer_answer(const std::string& args) {
    SocPeer peer(args);
    return peer.line();
}

int soc_free_port() {
    return std::atoi(soc_peer_answer("free-port").c_str());
}
