#include "BindingRegistrar.h"

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "SipTestKit.h"

namespace pellix::test {
namespace {

// The header lines of a message, name and value (compact names as their long ones).
std::vector<std::pair<std::string, std::string>> headersOf(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t at = text.find("\r\n");
    while (at != std::string::npos) {
        const std::size_t start = at + 2;
        const std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos || end == start) break;
        const std::string line = text.substr(start, end - start);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            while (!name.empty() && name.back() == ' ') name.pop_back();
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            static const std::map<std::string, std::string> compact{
                {"v", "Via"}, {"f", "From"}, {"t", "To"}, {"i", "Call-ID"}, {"m", "Contact"}};
            if (auto c = compact.find(name); c != compact.end()) name = c->second;
            out.emplace_back(name, value);
        }
        at = end;
    }
    return out;
}

std::string first(const std::vector<std::pair<std::string, std::string>>& headers, const char* name) {
    for (const auto& [n, v] : headers)
        if (strcasecmp(n.c_str(), name) == 0) return v;
    return {};
}

// The value of ";name=" in `text` ("" when absent).
std::string param(const std::string& text, const std::string& name) {
    for (auto at = text.find(';'); at != std::string::npos; at = text.find(';', at + 1)) {
        const std::string rest = text.substr(at + 1);
        if (strncasecmp(rest.c_str(), (name + "=").c_str(), name.size() + 1) == 0)
            return rest.substr(name.size() + 1, rest.find_first_of(";,> ") - name.size() - 1);
    }
    return {};
}

// The Contact values of a request, split where commas part them.
std::vector<std::string> contactsOf(const std::vector<std::pair<std::string, std::string>>& headers) {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
        if (strcasecmp(n.c_str(), "Contact") != 0) continue;
        bool inUri = false;
        std::string one;
        for (char c : v + ",") {
            if (c == '<') inUri = true;
            if (c == '>') inUri = false;
            if (c == ',' && !inUri) {
                one.erase(0, one.find_first_not_of(' '));
                if (!one.empty()) out.push_back(one);
                one.clear();
            } else {
                one += c;
            }
        }
    }
    return out;
}

std::string uriOf(const std::string& contact) {
    if (auto open = contact.find('<'); open != std::string::npos)
        return contact.substr(open + 1, contact.find('>', open) - open - 1);
    return contact.substr(0, contact.find(';'));
}

// The address-of-record's user: "1001" of "<sip:1001@host>".
std::string userOf(const std::string& to) {
    const auto sip = to.find("sip:");
    if (sip == std::string::npos) return {};
    return to.substr(sip + 4, to.find('@', sip) - sip - 4);
}

// An answer's first headers: every Via, and the dialog's headers with our
// tag on the To.
std::string answerHead(const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string head;
    for (const auto& [n, v] : headers)
        if (n == "Via") head += "Via: " + v + "\r\n";
    head += "From: " + first(headers, "From") + "\r\n";
    head += "To: " + first(headers, "To") + (param(first(headers, "To"), "tag").empty() ? ";tag=bound1" : "") + "\r\n";
    head += "Call-ID: " + first(headers, "Call-ID") + "\r\n";
    head += "CSeq: " + first(headers, "CSeq") + "\r\n";
    return head;
}

}  // namespace

BindingRegistrar::BindingRegistrar() { fd_ = bindLoopbackUdp(port_); }

BindingRegistrar::~BindingRegistrar() {
    if (fd_ >= 0) ::close(fd_);
}

bool BindingRegistrar::bound(const std::string& user) const {
    const auto b = bindings_.find(user);
    return b != bindings_.end() && !b->second.empty();
}

void BindingRegistrar::serve() {
    const auto now = std::chrono::steady_clock::now();
    // Those held back that are due, in the order they came.
    while (true) {
        auto due = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.due <= now; });
        if (due == held_.end()) break;
        Held h = *due;
        held_.erase(due);
        take(h.text, h.from);
    }
    char buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n;
    while ((n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len)) > 0) {
        const std::string text(buf, static_cast<std::size_t>(n));
        const auto headers = headersOf(text);
        const std::string branch = param(first(headers, "Via"), "branch");
        if (auto a = answered_.find(branch); a != answered_.end()) {
            // A copy of one answered: the same answer again (none, to one
            // whose answer is lost).
            if (!a->second.empty())
                ::sendto(fd_, a->second.data(), a->second.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            continue;
        }
        if (text.rfind("REGISTER ", 0) == 0 && fate_ && !lost_.count(branch)) {
            Request r;
            r.user = userOf(first(headers, "To"));
            r.callId = first(headers, "Call-ID");
            r.cseq = static_cast<std::uint32_t>(std::strtoul(first(headers, "CSeq").c_str(), nullptr, 10));
            const std::string expires = first(headers, "Expires");
            const auto contacts = contactsOf(headers);
            r.withdrawal = !contacts.empty();
            for (const auto& c : contacts) {
                const std::string e = c == "*" ? expires : param(c, "expires");
                if ((e.empty() ? expires : e) != "0") r.withdrawal = false;
            }
            if (!lost_.count(branch) &&
                std::none_of(held_.begin(), held_.end(), [&](const Held& h) {
                    return param(first(headersOf(h.text), "Via"), "branch") == branch;
                }))
                received_.push_back(r);
            const Fate fate = fate_(r);
            if (fate.refused != 0) {
                refuse(fate.refused, text, from);
                continue;
            }
            if (fate.unanswered) {
                take(text, from, false);
                continue;
            }
            if (fate.lost) {
                lost_.insert(branch);
                continue;
            }
            if (fate.held.count() > 0) {
                held_.push_back({now + fate.held, text, from});
                continue;
            }
        }
        take(text, from);
    }
}

void BindingRegistrar::refuse(int status, const std::string& text, const sockaddr_in& from) {
    const auto headers = headersOf(text);
    std::string head = answerHead(headers);
    if (status == 401) head += "WWW-Authenticate: Digest realm=\"binding\", nonce=\"n" + std::to_string(received_.size()) + "\"\r\n";
    if (status == 423) head += "Min-Expires: 3600\r\n";
    answer(param(first(headers, "Via"), "branch"),
           "SIP/2.0 " + std::to_string(status) + " Refused\r\n" + head + "Content-Length: 0\r\n\r\n", from);
}

void BindingRegistrar::take(const std::string& text, const sockaddr_in& from, bool answered) {
    const auto headers = headersOf(text);
    const std::string branch = param(first(headers, "Via"), "branch");
    const bool isRegister = text.rfind("REGISTER ", 0) == 0;
    if (!isRegister && text.rfind("OPTIONS ", 0) != 0) return;
    // The answer names every Via, the dialog's headers and (to a REGISTER)
    // the bindings the address of record has once it is taken.
    std::string head = answerHead(headers);
    std::string status = "200 OK";
    std::string contactLines;
    if (isRegister) {
        Request r;
        r.user = userOf(first(headers, "To"));
        r.callId = first(headers, "Call-ID");
        r.cseq = static_cast<std::uint32_t>(std::strtoul(first(headers, "CSeq").c_str(), nullptr, 10));
        const std::string expires = first(headers, "Expires");
        auto bindings = bindings_[r.user];
        const auto contacts = contactsOf(headers);
        r.withdrawal = !contacts.empty();
        bool inOrder = true;
        for (const auto& c : contacts) {
            std::string e = c == "*" ? expires : param(c, "expires");
            if (e.empty()) e = expires.empty() ? "3600" : expires;
            const bool remove = e == "0";
            r.withdrawal = r.withdrawal && remove;
            for (auto b = bindings.begin(); b != bindings.end();) {
                if (c != "*" && b->contact != uriOf(c)) {
                    ++b;
                    continue;
                }
                // Ordered only within one Call-ID.
                if (b->callId == r.callId && r.cseq <= b->cseq) {
                    inOrder = false;
                    break;
                }
                if (remove) {
                    b = bindings.erase(b);
                } else {
                    b->callId = r.callId;
                    b->cseq = r.cseq;
                    ++b;
                }
            }
            if (c != "*" && !remove &&
                std::none_of(bindings.begin(), bindings.end(), [&](const Binding& b) { return b.contact == uriOf(c); }))
                bindings.push_back({uriOf(c), r.callId, r.cseq});
        }
        if (inOrder) {
            bindings_[r.user] = bindings;
            taken_.push_back(r);
            for (const auto& b : bindings)
                contactLines += "Contact: <" + b.contact + ">;expires=" + std::to_string(granted_) + "\r\n";
        } else {
            status = "500 Out Of Order";
        }
    } else {
        ++options_;
    }
    if (!answered) {
        answered_[branch] = "";
        return;
    }
    answer(branch, "SIP/2.0 " + status + "\r\n" + head + contactLines + "Content-Length: 0\r\n\r\n", from);
}

void BindingRegistrar::answer(const std::string& branch, const std::string& text, const sockaddr_in& from) {
    answered_[branch] = text;
    ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
}

}  // namespace pellix::test
