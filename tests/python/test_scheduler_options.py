"""ClientOptions and TLSOptions: every fixed error text, read-back forms and copies."""

import pytest


@pytest.mark.parametrize("uri,message", [
    ("https://10.0.0.5", "port must be defined"),
    ("10.0.0.5:8443", "missing scheme"),
    ("/api", "missing scheme"),
    ("grpc://node-7:1", "scheme must be `http` or `https`"),
    ("", "empty string"),
    ("https://node 7:1", "invalid uri character"),
    ("https://node-7:x", "invalid port"),
    ("https://node-7:70000", "invalid port"),
    ("https://[::1:1", "invalid authority"),
    ("https://a:1:2", "invalid authority"),
    ("1https://a:1", "invalid scheme"),
    ("https:///x", "invalid format"),
])
def test_uri_errors(kc, uri, message):
    with pytest.raises(ValueError) as e:
        kc.ClientOptions(uri)
    assert str(e.value) == message
    assert e.value.__notes__ == ["while processing 'uri'"]


@pytest.mark.parametrize("uri,back", [
    ("https://10.0.0.5:8443", "https://10.0.0.5:8443/"),
    ("https://10.0.0.5:8443/", "https://10.0.0.5:8443/"),
    ("HTTPS://node-7:1", "https://node-7:1/"),
    ("http://10.0.0.5:80/api/", "http://10.0.0.5:80/api"),
    ("http://10.0.0.5:80/api//", "http://10.0.0.5:80/api/"),
    ("http://[::1]:80/a?b=c", "http://[::1]:80/a?b=c"),
])
def test_uri_reads_back_in_normal_form(kc, uri, back):
    assert kc.ClientOptions(uri).uri == back


@pytest.mark.parametrize("name,message", [
    ("node-7:443", "domain name must not contain a port"),
    ("10.1.2.3", "expected a domain name, not an IP address"),
    ("[::1]", "expected a domain name, not an IP address"),
    ("", "empty string"),
    ("node-7/x", "invalid uri character"),
    ("node-7?x", "invalid uri character"),
    ("user@", "invalid authority"),
    ("a:b:c", "invalid authority"),
    ("ab%", "invalid authority"),
])
def test_domain_name_errors(kc, name, message):
    with pytest.raises(ValueError) as e:
        kc.ClientOptions("https://10.0.0.5:1", domain_name=name)
    assert str(e.value) == message
    assert e.value.__notes__ == ["while processing 'domain_name'"]


def test_domain_name_forms(kc):
    assert kc.ClientOptions("https://a:1", domain_name="me:pw@obs-7").domain_name == "obs-7"
    assert kc.ClientOptions("https://a:1", domain_name="1.2.3.4.5").domain_name == "1.2.3.4.5"
    assert kc.ClientOptions("https://a:1").domain_name is None
    with pytest.raises(TypeError):
        kc.ClientOptions("https://a:1", "obs-7")


@pytest.mark.parametrize("headers,message", [
    ({"Host": "x"}, 'setting header "Host" is forbidden'),
    ({"content-length": "1"}, 'setting header "content-length" is forbidden'),
    ({"Transfer-Encoding": "x"}, 'setting header "Transfer-Encoding" is forbidden'),
    ({"x-a": "a\nb"}, 'invalid header value for "x-a"'),
    ({"x-a": "a\x7f"}, 'invalid header value for "x-a"'),
    ({"bad name": "x"}, 'invalid header name: "bad name"'),
    ({"": "x"}, 'invalid header name: ""'),
    ({'q"\\\n': "x"}, 'invalid header name: "q\\"\\\\\\n"'),
])
def test_extra_header_errors(kc, headers, message):
    with pytest.raises(ValueError) as e:
        kc.ClientOptions("https://a:1", extra_headers=headers)
    assert str(e.value) == message
    assert e.value.__notes__ == ["while processing 'extra_headers'"]


def test_extra_headers_read_back(kc):
    o = kc.ClientOptions("https://a:1", extra_headers={"X-Team": "A", "x-tab": "a\tb", "x-name": "zoë"})
    assert o.extra_headers == {"x-team": "A", "x-tab": "a\tb"}
    assert kc.ClientOptions("https://a:1", extra_headers={"x-name": "zoë"}).extra_headers == {}
    assert kc.ClientOptions("https://a:1", extra_headers={}).extra_headers == {}
    assert kc.ClientOptions("https://a:1").extra_headers is None
    for bad in ({1: "a"}, {"a": 1}, [("a", "b")]):
        with pytest.raises(TypeError) as e:
            kc.ClientOptions("https://a:1", extra_headers=bad)
        assert e.value.__notes__ == ["while processing 'extra_headers'"]


def test_tls_options(kc):
    t = kc.TLSOptions()
    assert (t.ca_cert, t.insecure) == (None, False)
    assert kc.TLSOptions(ca_cert=b"PEM").ca_cert == b"PEM"
    assert kc.TLSOptions(ca_cert=bytearray(b"P")).ca_cert == b"P"
    assert kc.TLSOptions(ca_cert=[80, 69]).ca_cert == b"PE"
    with pytest.raises(TypeError) as e:
        kc.TLSOptions(ca_cert="PEM")
    assert e.value.__notes__ == ["while processing 'ca_cert'"]
    for bad in (None, 1):
        with pytest.raises(TypeError) as e:
            kc.TLSOptions(insecure=bad)
        assert e.value.__notes__ == ["while processing 'insecure'"]
    with pytest.raises(TypeError):
        kc.TLSOptions(b"PEM")
    with pytest.raises(TypeError):
        t.insecure = 1
    assert t.insecure is False
    t.insecure = True
    assert t.insecure is True


def test_options_are_copies_and_writes_validate(kc):
    tls = kc.TLSOptions(insecure=True)
    o = kc.ClientOptions("https://a:1", tls_options=tls)
    tls.insecure = False
    assert o.tls_options.insecure is True
    copy = o.tls_options
    copy.insecure = False
    assert o.tls_options.insecure is True
    with pytest.raises(ValueError) as e:
        o.uri = "https://b"
    assert e.value.__notes__ == ["while processing 'uri'"]
    assert o.uri == "https://a:1/"
    o.uri = "http://b:2"
    assert o.uri == "http://b:2/"
    o.domain_name = "obs"
    o.domain_name = None
    assert o.domain_name is None
    with pytest.raises(TypeError):
        o.tls_options = "x"
    o.tls_options = None
    assert o.tls_options is None
    assert kc.ClientOptions.__text_signature__ == "(uri, *, domain_name=None, extra_headers=None, tls_options=None)"
    assert kc.TLSOptions.__text_signature__ == "(*, ca_cert=None, insecure=False)"
