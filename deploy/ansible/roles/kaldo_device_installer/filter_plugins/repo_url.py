"""Judges the repository URL with a real parser, as apt and dnf will read it.

A user part, a query or a fragment can hide the host they contact behind the one that is
checked ("http://evil.example?@localhost" is evil.example). Over plain http anyone on the way
can hold hosts back on old indexes; loopback only carries test servers.
"""

import ipaddress
import re
from urllib.parse import urlsplit

LOOPBACK_ONLY = "must be an https URL (plain http only for loopback: 127.0.0.0/8, [::1], localhost)"


def repo_url_fault(url):
    """What is wrong with URL, as the end of a sentence; empty if nothing is."""
    url = str(url)
    # Only the characters of RFC 3986: parsers disagree on the others (a backslash is a slash to some).
    if not re.fullmatch(r"https?://[A-Za-z0-9._~:/?#\[\]@!$&'()*+,;=%-]+", url):
        return "must be an http(s) URL"
    try:
        parts = urlsplit(url)
        host = parts.hostname
        parts.port  # raises for a port that is no number from 0 to 65535
    except ValueError:
        return "must be an http(s) URL"
    if "@" in parts.netloc:
        return "must not carry a user part (user@)"
    # A bare "?" or "#" leaves the parsed query or fragment empty; it is one all the same.
    if "?" in url.partition("#")[0]:
        return "must not carry a query (?...)"
    if "#" in url:
        return "must not carry a fragment (#...)"
    if not host:
        return "must be an http(s) URL"
    if parts.scheme == "http":
        loopback = host == "localhost"
        try:
            address = ipaddress.ip_address(host)
            # By value: ipaddress counts ::1 with a zone (::1%lo) as loopback, and it is another host.
            loopback = address == ipaddress.ip_address("::1") or address in ipaddress.ip_network("127.0.0.0/8")
        except ValueError:
            pass
        if not loopback:
            return LOOPBACK_ONLY
    return ""


def repo_url_shown(url):
    """URL with any user part masked, for messages."""
    return re.sub(r"^([A-Za-z][A-Za-z0-9+.-]*://)[^/?#]*@", r"\1***@", str(url))


class FilterModule:
    def filters(self):
        return {
            "kaldo_repo_url_fault": repo_url_fault,
            "kaldo_repo_url_shown": repo_url_shown,
        }
