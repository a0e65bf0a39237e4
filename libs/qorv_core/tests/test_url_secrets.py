"""The URL masker: what it hides, what it keeps, and that its cost stays linear in the text."""

import asyncio
import gc
import json
import threading
import time
import tracemalloc

import pytest

from qorv_core.url_secrets import is_credential_name, mask_url_secrets, names_credential


@pytest.mark.parametrize(
    ("text", "shown"),
    [
        ("http://alice:pw@host:8080/v1", "http://***@host:8080/v1"),
        ("https://TOKEN@host/v1", "https://***@host/v1"),
        # The HTTP client reads the password up to the last "@" of the authority.
        ("http://alice:Pw@Tail@127.0.0.1:8000/v1", "http://***@127.0.0.1:8000/v1"),
        # A key-shaped piece of a URL's query with no "=", or its fragment; flags and anchors stay.
        ("POST http://h/v1/chat?region=eu&sk9Q9Xzz9Ab12Cd34Ef56SECRETPW x, http://h/v1?sk9Q9Xzz9Ab12Cd34Ef56SECRETPW#sk9Q9Xzz9Ab12Cd34Ef56SECRETPW", "POST http://h/v1/chat?region=eu&*** x, http://h/v1?***#***"),
        ("http://h/f?download&raw http://h/d#section-2 http://h/a.py#L10-L20 http://h/#/route/users ?sk9Q9Xzz9Ab12Cd34Ef56SECRETPW", None),
        # A percent-encoded separator opens a key or a piece as its raw character does; encoded words stay.
        ("GET /cb?to=%2Flogin%3Fsk-S3CRETVAL9abcdefghij0123456789 q=hello%20sk-S3CRETVAL9abcdefghij0123456789 x=https%3A%2F%2Fh%2Fv1%3Fsk9Q9Xzz9Ab12Cd34Ef56SECRETPW",
         "GET /cb?to=%2Flogin%3Fsk-*** q=hello%20sk-*** x=https%3A%2F%2Fh%2Fv1%3F***"),
        ("http://h/r?q=hello%20world%20sk-learn&next=%2Fv1%3Fdownload x=http%3A%2F%2Fh%3Fview_layout_2024_abcdefgh%3D1", None),
        # A JSON or repr escape of a blank or punctuation opens a key as its character does; "\\/" reads as "/".
        ('"bad key:\\tsk-S3CRETVAL9abcdefghij0123456789 \\u00a0sk-S3CRETVAL9abcdefghij0123456789 \\xa0sk-S3CRETVAL9abcdefghij0123456789 https:\\/\\/h\\/v1?sk9Q9Xzz9Ab12Cd34Ef56SECRETPW"',
         '"bad key:\\tsk-*** \\u00a0sk-*** \\xa0sk-*** https:\\/\\/h\\/v1?***"'),
        ('"\\u0041sk-S3CRETVAL9abcdefghij0123456789 \\x5fsk-S3CRETVAL9abcdefghij0123456789 https:\\/\\/h\\/f?download"', None),
        # The same piece in a server's request line, whose target is the path alone after its method.
        ('"GET /a.json?sk9Q9Xzz9Ab12Cd34Ef56SECRETPW HTTP/1.1" "PATCH /v1?x=1&sk9Q9Xzz9Ab12Cd34Ef56SECRETPW HTTP/1.1"', '"GET /a.json?*** HTTP/1.1" "PATCH /v1?x=1&*** HTTP/1.1"'),
        # Its method in any case, one or more blanks or tabs after it.
        ('get /a?sk9Q9Xzz9Ab12Cd34Ef56SECRETPW "GET  /v1?sk9Q9Xzz9Ab12Cd34Ef56SECRETPW HTTP/1.1" Post\t/v1#sk9Q9Xzz9Ab12Cd34Ef56SECRETPW', 'get /a?*** "GET  /v1?*** HTTP/1.1" Post\t/v1#***'),
        ('"GET /a?download HTTP/1.1" TARGET /a?sk9Q9Xzz9Ab12Cd34Ef56SECRETPW GET a?sk9Q9Xzz9Ab12Cd34Ef56SECRETPW', None),
        ("http://a:b@c@d@h?x=1 then mail a@b.io", "http://***@h?x=1 then mail a@b.io"),
        # A password may hold raw blanks; a blank right after the ":" or after a port is prose.
        ("postgres://bob:my pass@db:5432/x", "postgres://***@db:5432/x"),
        # ...and a raw "/", "?" or "#" after such a blank: the client ended the authority there, no other reading.
        ("http://u:my K/x@h/path or mail a@b.io", "http://***@h/path or mail a@b.io"),
        # Encoded "@"s in an encoded password; a URL encoded twice, as a request line writes an encoded redirect.
        ("?n=http%3A%2F%2Fu%3Apa%40ss%40h%2F", "?n=http%3A%2F%2F***%40h%2F"),
        ("?n=http%253A%252F%252Fu%253Ap%2540w%2540h%252Fcb%253Bjsessionid%253DS%253Fcode%253DC%2526state%253Ds",
         "?n=http%253A%252F%252F***%2540h%252Fcb%253Bjsessionid%253D***%253Fcode%253D***%2526state%253Ds"),
        # Encoded three times, as a redirect quoting that request line writes it: its "@" and "=" as deep.
        ("?r=https%25253A%25252F%25252Fu%25253Ap%25252540w%252540h%25252Fcb%25253Ftoken%25253DT%252526a%25253D1",
         "?r=https%25253A%25252F%25252F***%252540h%25252Fcb%25253Ftoken%25253D***%252526a%25253D1"),
        # Slashes, backslashes or blanks before the authority: no host reads the user part, hidden all the same.
        ("http:///u:S3CRET@h/x http:\\\\u:S3@h http:// u:S3@h file:///tmp/a@b http:// or", "http://***@h/x http:\\\\***@h http://***@h file:///tmp/a@b http:// or"),
        ("GET /cb?to=http%3A%2F%2F%2Fu%3APW%40h&a=1 ?b=http%253A%252F%252F%252Fu%253AP%2540h%252F ?c=http%3A%2F%2F%2Fh%2Fa%40b",
         "GET /cb?to=http%3A%2F%2F***%40h&a=1 ?b=http%253A%252F%252F***%2540h%252F ?c=http%3A%2F%2F%2Fh%2Fa%40b"),
        # A password holding an encoded "/", "?" or "#": read to the last encoded "@", as a raw one is to the last "@".
        ("?n=https%3A%2F%2Fu%3AS%2FR%40h ?b=http%3A%5C%5Cu%3AS%3FR%40h ?c=http%3A%2F%2Fh%3A80%2Fa%40b",
         "?n=https%3A%2F%2F***%40h ?b=http%3A%5C%5C***%40h ?c=http%3A%2F%2Fh%3A80%2Fa%40b"),
        ("/login?next=http%3A%5C%5Cu%3AR4%40h ?b=http%3A%2F%5Cu%3AP%40h ?c=http%3a%5cu%3aP%40h ?d=C%3A%5CUsers%5Cbob",
         "/login?next=http%3A%5C%5C***%40h ?b=http%3A%2F%5C***%40h ?c=http%3a%5c***%40h ?d=C%3A%5CUsers%5Cbob"),
        ("http:/ /u:S3CRET@h/x https:/\\u:S3@h C:/ dir/a@b xhttp:/ /a@b", "http:***@h/x https:***@h C:/ dir/a@b xhttp:***@b"),
        ("ws:/ /u:S3@h postgres:/ /u:S3@db redis:/u:S3@h D:/ x/a@b", "ws:***@h postgres:***@db redis:***@h D:/ x/a@b"),
        # ...its password holding a raw "/", "?", "#" or a blank, read as it is without the gap.
        ("http:///u:S3C/RET@h/x https:////u:S3C RET@h http:/ /u:S3C?RET@h http:\\\\u:S3C#RET@h", "http://***@h/x https://***@h http:***@h http:\\\\***@h"),
        ("see http://host: it works; http://host:8080 is down, mail a@b.io", None),
        ("https://host/v1?api-key=K&x-goog-api-key=G&page=2", "https://host/v1?api-key=***&x-goog-api-key=***&page=2"),
        ("https://h/?Signature=S&X-Amz-Credential=C&session_id=I&sig=Z", "https://h/?Signature=***&X-Amz-Credential=***&session_id=***&sig=***"),
        ("https://app/cb#access_token=T&state=s", "https://app/cb#access_token=***&state=s"),
        # A session's id as a path parameter, a sign-in value in a query: there alone.
        ("https://h/a;JSESSIONID=S/b;sid=T;v=2?code=C&state=s&country_code=US", "https://h/a;JSESSIONID=***/b;sid=***;v=2?code=***&state=s&country_code=US"),
        ('error code=5, {"code": 404}, a;v=2', None),
        ("https://h/cb?a=1&amp;code=C&#38;sid=S&#x26;b=2", "https://h/cb?a=1&amp;code=***&#38;sid=***&#x26;b=2"),
        ("https://h/cb?a=1&#038;code=C&#38sid=S&AMP;code=D&amp;amp;sid=T", "https://h/cb?a=1&#038;code=***&#38sid=***&AMP;code=***&amp;amp;sid=***"),
        ("https://h/cb?a=1&#38;#38;#38;code=C&#0038;#x26;sid=S&amp;amp;amp;b=2", "https://h/cb?a=1&#38;#38;#38;code=***&#0038;#x26;sid=***&amp;amp;amp;b=2"),
        ("https://h/cb?a=1\\u0026code=C\\u0026sid=S\\u0026b=2", "https://h/cb?a=1\\u0026code=***\\u0026sid=***\\u0026b=2"),
        ("https://h/?user=u&pass=P&PW=Q", "https://h/?user=u&pass=***&PW=***"),
        ("https://h/?api%5Fkey=K&api+key=L&user[password]=M", "https://h/?api%5Fkey=***&api+key=***&user[password]=***"),
        ("https://h/?apiKey=K&accessToken=T&APIKEY=U&api%4Bey=V", "https://h/?apiKey=***&accessToken=***&APIKEY=***&api%4Bey=***"),
        ("\x1b[32mhttp://a:b@h/?token=T\x1b[0m", "\x1b[32mhttp://***@h/?token=***\x1b[0m"),
        ("see https://host/docs?page=2 or mail a@b.io", "see https://host/docs?page=2 or mail a@b.io"),
        # Ordinary words that hold a credential word's letters stay.
        ("https://h/?keyword=k&passage=p&signal=s&monkey=m&author=a", "https://h/?keyword=k&passage=p&signal=s&monkey=m&author=a"),
        # A value ends where the text around the URL says the URL ends.
        ('{"url": "https://h/v1?token=T", "n": 1}', '{"url": "https://h/v1?token=***", "n": 1}'),
        ('{"url":"http://h","mail":"a@b.io"}', '{"url":"http://h","mail":"a@b.io"}'),
        ("Options(url='https://h/?token=T', n=1)", "Options(url='https://h/?token=***', n=1)"),
        ('"msg": "bad \\"https://h/?token=T\\" here"', '"msg": "bad \\"https://h/?token=***\\" here"'),
        ("(see https://h/?token=T).", "(see https://h/?token=***)."),
        # YAML in a repr or JSON, its line breaks escaped: read as the YAML it holds; "\\\\n" is no line break.
        (r"cfg 'api_keys:\n- K\npassword: |\n  P\nuser: bob'", r"cfg 'api_keys:\n- ***\npassword: ***\n  ***\nuser: bob'"),
        (r'{"cfg": "tokens:\n- T1\n\"token\": \"T2\"\n"}', r'{"cfg": "tokens:\n- ***\n\"token\": \"***\"\n"}'),
        (r"'api_keys:\\n- K' 'required:\n- api_key\n- password'", None),
        # Escaped twice or deeper (a repr of a repr, JSON arguments in a JSON body): read at each depth.
        (r""""'api_keys:\\n- K1\\r\\n'" {"arguments": "{\"cfg\": \"tokens:\\n- T1\\n\"}"}""",
         r""""'api_keys:\\n- ***\\r\\n'" {"arguments": "{\"cfg\": \"tokens:\\n- ***\\n\"}"}"""),
        (r""""'-----BEGIN PRIVATE KEY-----\\nK1\\n-----END PRIVATE KEY-----'" """,
         r""""'-----BEGIN PRIVATE KEY-----\\n***\\n-----END PRIVATE KEY-----'" """),
        (r"""'C:\\new' "{\"doc\": \"a\\nb\", \"keys\": \"required:\\n- api_key\"}" """, None),
        # ...the outer text holding characters' codes (JSON of non-ASCII text, a repr of a control): read as them.
        (r"""{"body": "{'cfg': 'api_keys:\\n- K1\\n', 'u': 'Jos\u00e9'}"} "\x1b{'c': 'tokens:\\n- T1'}" """,
         r"""{"body": "{'cfg': 'api_keys:\\n- ***\\n', 'u': 'Jos\u00e9'}"} "\x1b{'c': 'tokens:\\n- ***'}" """),
        ("Secret(password=\n    'K', user='bob')", "Secret(password=\n    '***', user='bob')"),
        ("auth:\n  bearer: T1\nthe scheme is bearer: see docs", "auth:\n  bearer: ***\nthe scheme is bearer: see docs"),
        # A variable a value is read from ("${DB_PASSWORD}") stays whole: no secret, and no brace of it left behind.
        ("password: ${DB_PASSWORD} {pw=${PW}} token=${T}x", "password: ${DB_PASSWORD} {pw=${PW}} token=***"),
        ("api_key=${API_KEY} x-api-key: ${K:-P}", "api_key=${API_KEY} x-api-key: ***"),
        ("https://h/?token=ab'cd&x=1", "https://h/?token=***&x=1"),
        ("https://h/?token=&x=1", "https://h/?token=***&x=1"),
        # Credentials of headers written as text: the value goes, the scheme and what follows the value stay.
        ("Authorization: Bearer eyJhbGciOi.eyJzdWIi.c2ln\r\nHost: h", "Authorization: Bearer ***\r\nHost: h"),
        ("authorization=Bearer abc123, retry", "authorization=Bearer ***, retry"),
        ('{"Authorization": "Bearer abc", "n": 1}', '{"Authorization": "Bearer ***", "n": 1}'),
        # pprint splits a long value into adjacent literals: the header's value runs to the last one, or to the end of
        # a text cut inside it.
        ("{'Authorization': 'Bearer '\n                  'eyJhbGciOi.c2ln'} {'X-Api-Key': b'K-1 ' B\"K-2\" b'K-3'}",
         "{'Authorization': '***'} {'X-Api-Key': b'***'}"),
        ("{'headers': {'X-Api-Key': 'K-1 '\n  \"it's K-2", "{'headers': {'X-Api-Key': '***"),
        ("{'authorization': 'Basic dXNlcjpwYXNz', 'x-api-key': 'K', 'accept': '*/*'}",
         "{'authorization': 'Basic ***', 'x-api-key': '***', 'accept': '*/*'}"),
        ("[('Proxy-Authorization', b'Digest u=1, r=2'), ('X-Goog-Api-Key', 'G')]",
         "[('Proxy-Authorization', b'Digest ***'), ('X-Goog-Api-Key', '***')]"),
        ('"msg": "sent {\\"authorization\\": \\"Bearer T\\"} ok"', '"msg": "sent {\\"authorization\\": \\"Bearer ***\\"} ok"'),
        ("OPENAI_API_KEY=sk-proj-1 and api_key: token K2.", "OPENAI_API_KEY=*** and api_key: token ***."),
        ("Authorization: SSWS 00aB-c; next", "Authorization: SSWS ***; next"),
        ("401: Bearer sk-abc123XYZ rejected (Basic dXNlcjpwYXNz).", "401: Bearer *** rejected (Basic ***)."),
        # Cookie headers: every cookie's value goes, its name stays; a set-cookie header's attributes stay.
        ("Cookie: a=1; session=abc\r\nHost: h", "Cookie: a=***; session=***\r\nHost: h"),
        ("Set-Cookie: session=abc; Path=/; HttpOnly; Max-Age=3600; SameSite=Lax; Secure",
         "Set-Cookie: session=***; Path=/; HttpOnly; Max-Age=3600; SameSite=Lax; Secure"),
        ("set-cookie: sid=S; Domain=h.io; Expires=Wed, 21 Oct 2026 07:28:00 GMT", "set-cookie: sid=***; Domain=h.io; Expires=Wed, 21 Oct 2026 07:28:00 GMT"),
        ("COOKIE=theme=dark&lang=en; ASP.NET_SessionId=x1, retry", "COOKIE=theme=***; ASP.NET_SessionId=***, retry"),
        ('{"cookie": "a=1; sid=x y", "set-cookie": "sid=Q; Expires=Wed, 21 Oct 2026 07:28:00 GMT; Path=/"}',
         '{"cookie": "a=***; sid=***", "set-cookie": "sid=***; Expires=Wed, 21 Oct 2026 07:28:00 GMT; Path=/"}'),
        ("Headers([('cookie', 'a=1'), ('set-cookie', 'sid=S; path=/'), ('set-cookie', 'b=2')])",
         "Headers([('cookie', 'a=***'), ('set-cookie', 'sid=***; path=/'), ('set-cookie', 'b=***')])"),
        ("[(b'Set-Cookie', b'sid=\"S 1\"; Secure; path=p')]", "[(b'Set-Cookie', b'sid=***; Secure; path=p')]"),
        ("Cookie: a=\"S 1\"; b=2.", "Cookie: a=\"***\"; b=***."),
        ('{"cookie": "a=\\"S\\"; b=2", "n": 1}', '{"cookie": "a=***; b=***", "n": 1}'),
        ('"msg": "sent {\\"Cookie\\": \\"a=1; b=2\\"} ok"', '"msg": "sent {\\"Cookie\\": \\"a=***; b=***\\"} ok"'),
        # A pair in the repr of a text holding both quotes: its quotes are escaped.
        ("""KeyError('[(\\'cookie\\', \\'a=1; b="S 2"\\'), (\\'authorization\\', \\'Bearer T"\\')]')""",
         """KeyError('[(\\'cookie\\', \\'a=***; b=***\\'), (\\'authorization\\', \\'Bearer ***\\')]')"""),
        # A quoted cookie value holds escaped quotes, an unquoted one an apostrophe (a cookie mapping's text form).
        ("Set-Cookie: q=\"a b\\073\\\"c\"; Path=/\r\nSet-Cookie: r=it's", "Set-Cookie: q=\"***\"; Path=/\r\nSet-Cookie: r=***"),
        # Cookie objects' text forms: names, domains, paths and attributes stay.
        ("<Cookies[<Cookie sid=S for h.io />, <Cookie pref=x y for you for h.io />]>",
         "<Cookies[<Cookie sid=*** for h.io />, <Cookie pref=*** for h.io />]>"),
        ("<CookieJar[<Cookie sid=S for .h.io/>, <Cookie a= for h:8080/p>]>, then <Cookie b=S2",
         "<CookieJar[<Cookie sid=*** for .h.io/>, <Cookie a= for h:8080/p>]>, then <Cookie b=***"),
        ("[Cookie(version=0, name='sid', value='S', port=None, domain='h.io', path='/'), "
         "Cookie(version=0, name='r', value=\"it's\", port=None), Cookie(version=0, name='n', value=None, port=None)]",
         "[Cookie(version=0, name='sid', value='***', port=None, domain='h.io', path='/'), "
         "Cookie(version=0, name='r', value=\"***\", port=None), Cookie(version=0, name='n', value=None, port=None)]"),
        # A cookie repr inside the repr of a text, and inside JSON: its value's own escaped quote stays inside.
        (r"""{'jar': '<CookieJar[Cookie(version=0, name=\'r\', value=\'it\\\'s "S"\', port=None)]>'}""",
         r"""{'jar': '<CookieJar[Cookie(version=0, name=\'r\', value=\'***\', port=None)]>'}"""),
        (r"""{"jar": "<CookieJar[Cookie(version=0, name='r', value='it\\'s \"S\"', port=None)]>"}""",
         r"""{"jar": "<CookieJar[Cookie(version=0, name='r', value='***', port=None)]>"}"""),
        ("<SimpleCookie: a='1' r=\"it's\" sid='S\\'2'>", "<SimpleCookie: a='***' r=\"***\" sid='***'>"),
        ("{'q': <Morsel: q=\"a b\\073\\\"c\"; Secure>, 'sid': <Morsel: sid=S; Path=/; HttpOnly>}",
         "{'q': <Morsel: q=\"***\"; Secure>, 'sid': <Morsel: sid=***; Path=/; HttpOnly>}"),
        # A set-cookie header's first pair is its cookie, whatever its name; a cookie header has no attributes.
        ("Set-Cookie: path=S; path=/ and Cookie: path=S2; Domain=S3", "Set-Cookie: path=***; path=/ and Cookie: path=***; Domain=***"),
        # Words about credentials, names without a value, and values that hold none stay.
        ("the bearer of this letter; Basic authentication failed; bearer tokens expire", None),
        ("Bearer abc, Basic 101, set OPENAI_API_KEY, or pass the api-key option", None),
        ('WWW-Authenticate: Bearer realm="api", error="invalid_token"', None),
        ("Configured tool 'search' with agent defaults: ['api_key', 'limit']", None),
        ("AgentConfig(api_key=None, authorization=null) and organization: acme, monkey: 1", None),
        ("the cookie: none was sent; Cookie: chocolate chip; cookies=a=1; set cookies on login", None),
        ("Cookie policy updated; <Cookie banner for mobile>; Cookie(s) accepted; <Morsel: none>; <SimpleCookie: >", None),
        # A private key as PEM, whatever names it; a list of tokens.
        ("cert: -----BEGIN PRIVATE KEY-----\\nK\\n-----END PRIVATE KEY-----\\n; tokens: [T1, T2]",
         "cert: -----BEGIN PRIVATE KEY-----\\n***\\n-----END PRIVATE KEY-----\\n; tokens: [***, ***]"),
        ("-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----; tokens: 5", None),
        ("""{"tokens": ["T1", 464]} Client(tokens=['T2']) tokens:\n- 3797\n- T3""",
         """{"tokens": ["***", 464]} Client(tokens=['***']) tokens:\n- 3797\n- ***"""),
        ('tokens: [464, 3797] {"tokens": [464]} tokens=(1, 2)', None),
        # A YAML block after a comment, an anchor or a tag on its name's line, or after blank lines.
        ("tokens: &t\n  access: T1\n  n: 5\ntokens:  # vault\n\n  - T2\n  - 464\napi_key: !!map\n  primary: K1\ntokens: # 3\nuser: bob",
         "tokens: &t\n  access: ***\n  n: 5\ntokens:  ***\n\n  - ***\n  - 464\napi_key: !!map\n  primary: ***\ntokens: # 3\nuser: bob"),
        # A value below its name after an anchor or a comment, one before a comment, a list joined on its name's line.
        ("api_key: &k  # c\n  K1\npassword:\n  P1  # rotated\ntokens:\n  - T1  # primary\n  - 464  # id\nerror: api_keys: - K2 - K3 # c\ntokens: - T2 - 464",
         "api_key: &k  # c\n  ***\npassword:\n  ***  # rotated\ntokens:\n  - ***  # primary\n  - 464  # id\nerror: api_keys: - *** - *** # c\ntokens: - *** - 464"),
        ("tokens={'T1', 464} Client(tokens=frozenset({'T2'})) tokens=deque(['T3'])", "tokens={'***', 464} Client(tokens=frozenset({'***'})) tokens=deque(['***'])"),
        # A scheme before ":" as a field's value: the rest of its line hidden, as after "Bearer:".
        ('header: Basic: dXNlcjpodW50ZXIy\nvalue: Digest: response="R1", nc=1\nthe scheme is Basic: see the docs',
         "header: Basic: ***\nvalue: Digest: ***\nthe scheme is Basic: see the docs"),
        # A scheme and ":" as a field's value inside a quoted text: its value ends at an escaped line break or at the
        # text's closing quote, a parameter's quoted value read past.
        ("{'cfg': 'header: Basic: T-1\\nuser: bob', 'id': 42} {'cfg': 'h: NTLM: T-2', 'id': 43} ['v: Digest: a=\"x, y\", b=T-3']",
         "{'cfg': 'header: Basic: ***\\nuser: bob', 'id': 42} {'cfg': 'h: NTLM: ***', 'id': 43} ['v: Digest: ***']"),
        # A scheme and ":" opening a quoted field's value: hidden to its closing quote; a quoted sentence stays.
        ('{"header": "Basic: SCH-1", "h2": "Bearer: SCH-2 x"} h=\'NTLM: SCH-3\' {\'v\': \'Digest: response="SCH-4"\', \'id\': 4}'
         ' said "Basic: see docs"',
         '{"header": "Basic: ***", "h2": "Bearer: ***"} h=\'NTLM: ***\' {\'v\': \'Digest: ***\', \'id\': 4} said "Basic: see docs"'),
        # An authorization header's whole value, after a scheme's ":" or holding a scheme's parameters.
        ('Authorization: Digest: response="R1"\nProxy-Authorization: Digest username="u", response="R2"\nAuthorization: Basic B, ok',
         "Authorization: Digest: ***\nProxy-Authorization: Digest ***\nAuthorization: Basic ***, ok"),
        # A Digest's parameters after a credential's name, or with blanks after a parameter's "=".
        ('x-auth=Digest response=R1, nc=1\nauthorization: Digest response= R2 ok\nDigest username="u", response= "R3x9Zq"',
         'x-auth=Digest ***\nauthorization: Digest ***\nDigest ***'),
        # A Token scheme's token in prose; Token as a word kept.
        ("upstream sent Token dXNlcjpwYXNzd29yZA9x ok\nToken limits apply", "upstream sent Token *** ok\nToken limits apply"),
        # A Digest's parameters with blanks before a parameter's "=".
        ('Authorization: Digest username = "u", response = "R1"\nDigest response =R2x9Zq, nc=1 ok\nx-auth=Digest response = R3',
         'Authorization: Digest ***\nDigest *** ok\nx-auth=Digest ***'),
        # A token of capitals alone after a scheme, in fours of eight or more; a word in capitals kept.
        ("Basic: ABCDEFGHIJKL\nNegotiate ABCDEFGHIJ== ok\nBasic AUTHENTICATION", "Basic: ***\nNegotiate *** ok\nBasic AUTHENTICATION"),
        # A quoted value runs past a doubled quote to its closing one (YAML's "''").
        ("password: '''P1'\napi_key: 'x: y''K2'\npassword: \"ab\"\"P3\"\nsecret: ''",
         "password: '***'\napi_key: '***'\npassword: \"***\"\nsecret: ''"),
        # An object's repr with keyword arguments under such a name: its texts hidden, counts under tokens kept.
        ("api_keys=ApiKeys(openai='K1') tokens=namespace(access='T1', n=4) secrets=Secrets(db='P1') user=User(name='bob')",
         "api_keys=ApiKeys(openai='***') tokens=namespace(access='***', n=4) secrets=Secrets(db='***') user=User(name='bob')"),
        # A list or a mapping quoted whole under tokens (a shell's quotes, an argument list's item): read as unquoted.
        ("""run --tokens '{"access": "T1", "n": 4}' --tokens="['T2', 464]" ['--tokens', '{"a": "T3"}'] --tokens 'x'""",
         """run --tokens '{"access": "***", "n": 4}' --tokens="['***', 464]" ['--tokens', '{"a": "***"}'] --tokens 'x'"""),
        # A YAML text quoted there, in any style: its plain words hidden, its keys, counts and token ids kept.
        ("serve --tokens 'access: T1\ninput: 4641\n' tokens='{access: T2, n: 4}' ['--tokens', '--- [T3, 464]\\n'] --tokens 'x y'",
         "serve --tokens 'access: ***\ninput: 4641\n' tokens='{access: ***, n: 4}' ['--tokens', '--- [***, 464]\\n'] --tokens 'x y'"),
        ("tokens={access: T1, n: 4} --tokens [T2, 464] -v", "tokens={access: ***, n: 4} --tokens [***, 464] -v"),
        ("['--tokens=access: T1\\ninput: 4641'] --tokens=access: T2\ninput: 4641\nsaid hello",
         "['--tokens=access: ***\\ninput: 4641'] --tokens=access: ***\ninput: 4641\nsaid hello"),
        ("tokens: access: T1\ninput: 4641\nserve --tokens access: T2\ninput: 4641\n--tokens - T3\n- 464\nsaid hello",
         "tokens: access: ***\ninput: 4641\nserve --tokens access: ***\ninput: 4641\n--tokens - ***\n- 464\nsaid hello"),
        # A key after "?", blank lines before its value's ":".
        ("? |\n  api_key\n\n: K1\n? user\n\n: bob", "? |\n  api_key\n\n: ***\n? user\n\n: bob"),
        # yaml.dump's canonical style: a tag before a key after "?" and before a list on the line of "tokens=".
        ('? !!str "password"\n    : !!str "P1",\n? !!str user\n: bob\n--tokens=!!seq [ !!str "T2" ]',
         '? !!str "password"\n    : !!str "***",\n? !!str user\n: bob\n--tokens=!!seq [ !!str "***" ]'),
        # An anchor before such a key, with a tag or without.
        ('? &a "password"\n: &b "P1"\n? &c !!str api_key\n: K2\n? &d user\n: bob',
         '? &a "password"\n: &b "***"\n? &c !!str api_key\n: ***\n? &d user\n: bob'),
        ("['--tokens=- T1\\n- 464\\n']\n--tokens=---\naccess: T2\n- T3\nsaid hello",
         "['--tokens=- ***\\n- 464\\n']\n--tokens=---\naccess: ***\n- ***\nsaid hello"),
        ("job ['--tokens=access: T1', 'run'] exited 2 {\"argv\": \"[\\'--tokens=access: T2\\', \\'-v\\'] failed\"}",
         "job ['--tokens=access: ***', 'run'] exited 2 {\"argv\": \"[\\'--tokens=access: ***\\', \\'-v\\'] failed\"}"),
        # A value opening with a bracket that never closes is hidden to its blank; one closing after words is prose.
        ("password=(P1 failed (code 3) api_key={K1\ntoken=[T1 x password=(see below)",
         "password=*** failed (code 3) api_key=***\ntoken=*** x password=(see below)"),
        # A value whose bracket never closes ends where it would end without its bracket.
        ('password=(P1, user=bob api_key={K1&b=1 {"msg": "token=(T1"} secret: (S1:tail password=(see below)',
         'password=***, user=bob api_key=***&b=1 {"msg": "token=***"} secret: *** password=(see below)'),
        # A value opening with a bracket whose word ends before the bracket closes: the word hidden, the rest kept;
        # a plain word there is prose.
        ("{api_key={K1, user=bob} password=(P1 user=bob) password=( P2 ) password=(P3]x password=(see below)",
         "{api_key=***, user=bob} password=*** user=bob) password=*** ) password=***]x password=(see below)"),
        ('{"msg": "api_key={K2 and more"} {"msg": "token=(T1 x", "code": 3}',
         '{"msg": "api_key=*** and more"} {"msg": "token=*** x", "code": 3}'),
        # A value opening with a bracket whose word another opening bracket ends: the word read as it would be alone.
        ("password=(P2(x)) ValueError('password=(P1(ss') api_key=[K1( retry {\"msg\": \"token=(T1[x\"}",
         "password=(P2(x)) ValueError('password=***') api_key=*** retry {\"msg\": \"token=***\"}"),
        # A "(" after a word whose close lies past the closing quote of its text: no call's.
        ("ValueError('password=P1(ss') token=os.environ.get('TOKEN') key=foo(a, ' ')",
         "ValueError('password=***') token=os.environ.get('TOKEN') key=foo(a, ' ')"),
        # A bracket past the closing quote of the text the value is written in cannot close the value.
        ('{"msg": "api_key={K1", "code": 3} ["password=[P1"] connect("token=(T1") {"msg": "secret: {S1"}',
         '{"msg": "api_key=***", "code": 3} ["password=***"] connect("token=***") {"msg": "secret: ***"}'),
        # A value whose bracket never closes, ended by a closing quote or the text's end, is hidden.
        ('{"msg": "password=P1("} error "token=T1(" seen api_key=K1([',
         '{"msg": "password=***"} error "token=***" seen api_key=***'),
        # One whose closing quote is followed by what closes or ends a sentence; a repr whose "(" never closes.
        ("""{'m': 'password=P1(', 'n': 2} Err('token=T1('), log "api_key=K1(": x password=P2("y" """,
         """{'m': 'password=***', 'n': 2} Err('token=***'), log "api_key=***": x password=***"***" """),
        # A repr whose "(" never closes ends at its text's closing quote: what follows is masked as usual.
        ('password=Secret("abc"\ntoken=Qw7eRt9yUi3 password=Pw8(\'x\' Bearer Qw7eRt9yUi4 https://u:Qw7eRt9yUi5@h/v1',
         'password=***"***"\ntoken=*** password=***\'***\' Bearer *** https://***@h/v1'),
        # Its quoted arguments run on after commas, each hidden; the scan goes on after the last.
        ('password=Creds("admin", "Qw7eRt9yUi1" x credentials=C(b"k", b"S1",\n key="S2" Bearer Qw7eRt9yUi4',
         'password=***"***", "***" x credentials=***b"***", b"***",\n key="***" Bearer ***'),
        # A value glued to its "=" or ":" with punctuation after a bracketed piece, or opening with one, is hidden
        # to its blank; a call there followed by what code writes after one stays.
        ("password=Pa(ss)!S1 api_key=(K1)x password: {S2} token=get(x).strip(), key=f(a)",
         "password=*** api_key=*** password: *** token=get(x).strip(), key=f(a)"),
        # A bracket that never closes, at a line's end or before a blank; a call closing on the next line stays.
        ("password=Hunter2(\nsecret: ab( retry api_key=Pa[\ntoken = load(\n 'x')",
         "password=***\nsecret: *** retry api_key=***\ntoken = load(\n 'x')"),
    ],
)
def test_url_secrets_are_masked_and_the_rest_kept(text, shown):
    assert mask_url_secrets(text) == (text if shown is None else shown)


@pytest.mark.parametrize(
    ("key", "names"),
    [
        ("api_key", True), ("apiKey", True), ("X-Amz-Signature", True), ("user[password]", True), ("PW", True),
        ("api%5Fkey", True), ("client_secret", True), ("sessionId", True), ("Authorization", True),
        ("keyword", False), ("passage", False), ("signal", False), ("monkey", False), ("author", False),
        ("page", False), ("", False), ("max_tokens", False), ("key2", True), ("API_KEY_2", True), ("v2", False),
    ],
)
def test_credential_keys_are_told_from_ordinary_words(key, names):
    assert names_credential(key) is names


@pytest.mark.parametrize(
    ("name", "says"),
    [
        ("password", True), ("client_secret", True), ("X-Auth-Token", True), ("Ocp-Apim-Subscription-Key", True),
        ("Set-Cookie", True), ("Cookie", True), ("apiKey", True), ("x-api-key", True), ("Authorization", True),
        ("db.password", True), ("KeyError", False), ("token_count", False), ("max_tokens", False),
        ("session_id", False), ("password_hash", False), ("keyword", False), ("", False), ("-", False),
        ("API_KEY_2", True), ("token-2", True), ("password1", True), ("SESSION_ID_2", False), ("v2", False),
        # Qualifiers after the credential word (an environment, a role, a state, a version): the word before decides.
        ("API_KEY_PROD", True), ("SECRET_KEY_PROD", True), ("OPENAI_API_KEY_NEW", True), ("GITHUB_TOKEN_V2", True),
        ("DB_PASSWORD_PRIMARY", True), ("STRIPE_KEY_LIVE", True), ("password_value", True), ("API_KEY_TEST", True),
        ("TOKEN_OLD", True), ("API_KEY_PROD_V2", True), ("apiKeyProd", True), ("tokenV3", True),
        ("SESSION_ID_PROD", False), ("token_count_new", False), ("key_id", False), ("token_type", False),
        ("password_file", False), ("secret_name", False), ("prod", False), ("value_v2", False),
        # Plurals: of a word that holds credentials, not of model usage or keys of data.
        ("api_keys", True), ("access_tokens", True), ("passwords", True), ("tokens", False), ("input_tokens", False),
        ("sort_keys", False), ("sessions", False),
        # A credential word before a word naming a thing of its own (a state, a keeper, a measure), a public key.
        ("token_revoked", False), ("token_bucket_capacity", False), ("SECRET_MANAGER_PROJECT", False),
        ("api_key_last4", False), ("--password-stdin", False), ("public_key_pem", False), ("private_key_pem", True),
        ("SSH_KEY_FILE_CONTENTS", True),
    ],
)
def test_credential_names_are_told_by_their_last_word(name, says):
    assert is_credential_name(name) is says


def _seconds(text, work=mask_url_secrets, *, repeats=5):
    # The process's own time: a machine loaded by other work stretches the clock on the wall, not this.
    best = float("inf")
    for _ in range(repeats):
        start = time.process_time()
        work(text)
        best = min(best, time.process_time() - start)
    return best


# Texts a remote can write that cost a backtracking masker time growing with the square of their size.
HOSTILE = {
    "long key without a value": lambda n: "?" + "key" * (n // 3),
    "long key before a value": lambda n: "?" + "a" * n + "=v",
    "long credential value": lambda n: "?token=" + "v" * n,
    "many at signs": lambda n: "http://" + "a@" * (n // 2),
    "authority without an at sign": lambda n: "http://" + "a" * n,
    "passwords that may hold a blank, an at sign at the end": lambda n: "x://a:b c " * (n // 10) + "@",
    "many schemes": lambda n: "://a" * (n // 4),
    "many query keys": lambda n: "&key" * (n // 4),
    "many bare URL pieces short of a key, then a long one": lambda n: "http://h?a1&b2#c3" * (n // 17) + "&" + "k1" * (n // 4),
    "many encoded separators before short keys and pieces": lambda n: "%3Fsk-a%3A%2F%2Fh%253Fa1" * (n // 24) + "%3F" + "k1" * (n // 4),
    "many path parameters": lambda n: ";sid" * (n // 4),
    "many URLs encoded twice, no encoded @": lambda n: "%253A%252F%252Fa" * (n // 16),
    "an encoded user part of many encoded @s": lambda n: "%3A%2F%2F" + "a%40" * (n // 4),
    "URLs encoded three times, no encoded @ after them": lambda n: "%25253A%25252F%25252Fu%25253Ap" * (n // 30) + "%252540",
    "a URL encoded as deep as the text is long, no encoded @": lambda n: "%" + "25" * (n // 4) + "3A%2F%2F" + "u%40" * (n // 8),
    "deep encoded query keys and '='s, each value one": lambda n: "%2525253Ftoken%2525253D" * (n // 23),
    "many encoded path parameters": lambda n: "%253Bsid%253D" * (n // 13),
    "passwords holding a blank and a slash, an at sign at the end": lambda n: "x://a:b c/" * (n // 10) + "@",
    "quotes": lambda n: "?token=" + "'a" * (n // 2),
    "header names without a value": lambda n: "x-api-key " * (n // 10),
    "quoted header names": lambda n: "'authorization'," * (n // 16),
    "header value never closed": lambda n: '"Authorization": "Bearer ' + "a" * n,
    "long header name": lambda n: "x-" * (n // 2) + "api-key",
    "schemes without a token": lambda n: "Bearer " * (n // 7),
    "scheme before a long word": lambda n: "Basic " + "a" * n,
    "scheme before long blanks": lambda n: "bearer" + " " * n,
    "many cookies": lambda n: "Cookie: " + "a=1; " * (n // 5),
    "cookie value never closed": lambda n: "'cookie': 'a=" + "\\b" * (n // 2),
    "set-cookie headers in attribute values": lambda n: "Set-Cookie: a=" + "; Path=Set-Cookie=a=" * (n // 20),
    "jar cookies never ended": lambda n: "<Cookie a=" * (n // 10),
    "cookie reprs whose names never close": lambda n: "Cookie(version=0, name='" + "Cookie(version=0, name=\\'" * (n // 25),
    "private keys' labels never closed, then a key never closed": lambda n: (
        "-----BEGIN PRIVATE " * (n // 38) + "-----BEGIN PRIVATE KEY-----" + "K\\n" * (n // 6)
    ),
    "schemes' values in quoted texts, parameters' quotes never closed, escaped line breaks": lambda n: (
        "{'c': 'h: Basic: T\\n', 'x': 'v: Digest: a=\"b', " * (n // 44) + "x: NTLM: " + 'a="T ' * (n // 6)
    ),
    "schemes opening quoted fields' values, the last quote never closed": lambda n: (
        "{'h': 'Basic: T', 'x': '" * (n // 26) + '{"v": "Digest: ' * (n // 30) + "h='NTLM: " + "T " * (n // 4)
    ),
    "schemes before a colon as fields' values, the last line never ended": lambda n: (
        "h: Basic: T\n" * (n // 24) + "v=Digest: " * (n // 20) + "x: NTLM: " + "T " * (n // 4)
    ),
    "objects' reprs under credentials' names, their keyword arguments never closed": lambda n: (
        "api_keys=Keys(a='K', b=Vault(c=" * (n // 32) + "tokens=namespace(access='" + "T" * (n // 2)
    ),
    "URL starts before blanks, slashes or backslashes, one '@' at the end": lambda n: (
        "a:// \n" * (n // 12) + "b:\\/ " * (n // 12) + "u@h"
    ),
    "http URL starts each before a blank and a line break, one '@' at the end, in a text of wide characters": lambda n: (
        "\U0001f600 " + "http:// \n" * (n // 9) + "@h"
    ),
    "names of tokens, each over a list": lambda n: (
        "tokens:\n- T\n" * (n // 24) + """{"tokens": ["T", 464]} tokens=(7,) """ * (n // 72) + "tokens: [T, " * (n // 24)
    ),
    "names of tokens on one long line, each before a number or a list, then a long list after 'tokens: '": lambda n: (
        "tokens: 5 " * (n // 40) + """{"tokens": [7]} """ * (n // 64) + "\ntokens: - T\n" + "- T\n" * (n // 8)
    ),
    "names on one line after long words, each value folded over the lines below": lambda n: (
        "w" * 300 + " token: tok v #" * (n // 30) + " password: 'P" * (n // 26) + "\n  T\n" * (n // 10)
    ),
}


@pytest.mark.parametrize("make", HOSTILE.values(), ids=HOSTILE.keys())
def test_cost_grows_linearly_with_the_text(make):
    base = _seconds(make(100_000))
    # Ten times the text: linear work takes about 10x (the bound leaves room for a loaded machine and for
    # caches); a square would take 100x, and at this size fails the bound once its share of the cost passes
    # a third.
    assert _seconds(make(1_000_000), repeats=3) < 40 * max(base, 1e-4)


# Long texts as remotes write them (error reasons, answers, logs): words that name headers or schemes without
# a credential after them, and query keys that name none.
EVERYDAY = {
    "prose naming headers": "The call failed: the Authorization header was refused, and the set-cookie header expired. ",
    "markdown": "## Results\n\n| a | b |\n|---|---|\n\nSee [docs](https://docs.example.com/#usage). Basic use & details. ",
    "request lines": "GET /search?q=weather&lang=en&page=2&sort=asc&fields=a,b,c HTTP/1.1 ",
}


@pytest.mark.parametrize("piece", EVERYDAY.values(), ids=EVERYDAY.keys())
def test_a_long_everyday_text_costs_about_what_reading_it_from_json_costs(piece):
    # The masker runs on the caller's event loop: a step of Python per word or query key of a long text
    # held the loop for seconds. A JSON round trip of the same text is the honest peer (what reading it
    # from the wire costs); the scan stays within a small multiple of it.
    text = (piece * (1_000_000 // len(piece) + 1))[:1_000_000]
    reading = _seconds(text, lambda value: json.loads(json.dumps(value)))
    # About 45x alone here and 62x with two CI runs at once; a step of Python per word was about 1,000x.
    assert _seconds(text) < 100 * reading


def _mask_a_long_line_of_names(lines: int = 100_000) -> None:
    # A name after more than 256 characters on its line, its value folded below: the long line is read once
    # and kept while the call runs.
    text = "w" * 300 + " token: tok-LIVE-zz9 " + "v" * 300 + "\n  T-2\n" + "filler line\n" * lines
    assert "zz9" not in mask_url_secrets(text)


def _in_a_thread(work):
    thread = threading.Thread(target=work)
    thread.start()
    thread.join()


@pytest.mark.parametrize(
    "call",
    [
        lambda lines: _mask_a_long_line_of_names(lines),
        lambda lines: asyncio.run(asyncio.to_thread(_mask_a_long_line_of_names, lines)),
        lambda lines: _in_a_thread(lambda: _mask_a_long_line_of_names(lines)),
    ],
    ids=["a plain call", "asyncio.run", "a thread"],
)
def test_nothing_of_a_masked_text_is_held_once_the_call_returns(call):
    # A log line may hold secrets in clear and be megabytes long: what the scan keeps of it lives in the call.
    tracing = tracemalloc.is_tracing()
    if not tracing:
        tracemalloc.start()
    try:
        call(1)  # warm up on a short text: imports, compiled patterns, the loop's and the thread's own state
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        call(100_000)
        gc.collect()
        held = tracemalloc.get_traced_memory()[0] - before
    finally:
        if not tracing:
            tracemalloc.stop()
    assert held < 100_000  # the text is 1.2 MB
