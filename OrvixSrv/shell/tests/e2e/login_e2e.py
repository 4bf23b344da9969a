#!/usr/bin/python3
"""Login, the login lockout, the OAuth 2.0 provider settings and the session commands of the real server with
the user management extension, on 127.0.0.1.

    login_e2e.py --program PATH --project DIR CASE

Every case runs in a fresh temporary working directory through the harness of server_e2e.py beside it. The
cases that need clients from many addresses (NAMESPACE_CASES) run in a network namespace of their own
(unshare -rn), whose loopback interface gives them 127/8; without the right to make one they exit with 77,
which CTest counts as skipped.
"""

import asyncio
import json
import os
import re
import sqlite3
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import server_e2e  # noqa: E402
from server_e2e import (ADMINISTRATOR, LOAD_SECONDS, NAMESPACE_MARK, PATIENCE_SECONDS, SKIPPED,  # noqa: E402
                        STORAGE_FILE, TOO_MANY_CONNECTIONS, Client, Failure, client_address, connect,
                        connect_from, entry_parameters, errors_of, require, set_config, stop_cleanly)

ADMIN_PASSWORD = "Lk7-login-admin-Pw2"
AUTH_FAILED = 4099
AUTH_WAIT = 2057
INVALID_PARAMETER = 269
API = 768
REQUIRED_FIELD = 1540
ENTRY_NOT_FOUND = 292
# The lockout blocks a key for 4 s at its fourth failure; the attempts that a case counts on falling into that
# block must all be answered well within it, or the run proves nothing and is made again with another user.
BLOCK_SECONDS = 4
CONCLUSIVE_SECONDS = 3.0
LOCKOUT_TRIES = 3


def login(user, password, **options):
    options.update(userName=user, password=password)
    return {"symbol": "Login", "writeValue": options, "commandOptions": ["SendErrorMessage"]}


def error_code(answer):
    """The Login command's error code (the request's when the command has none); 0 without an error."""
    commands = answer.get("commands") or []
    error = (commands[0].get("error") if commands else None) or answer.get("error") or {}
    return error.get("code", 0)


def start_logging_in(server, *settings):
    """Gives the administrator a password, then serves with a login required of every client."""
    code, out, err = server.run_once("--initializeAdminPassword=" + ADMIN_PASSWORD)
    require(code == 0, "--initializeAdminPassword exited with %d\n%s%s" % (code, out, err))
    server.start(options=["--requireAuth=2"] + list(settings))


async def administrator(server):
    client = await connect(server)
    answer = await client.ask("ReadWrite", [login(ADMINISTRATOR, ADMIN_PASSWORD)])
    require(not errors_of(answer), "the administrator's login failed: %r" % answer)
    return client


async def succeed(client, commands):
    answer = await client.ask("ReadWrite", commands)
    require(not errors_of(answer), "%s failed: %r" % ([c["symbol"] for c in commands], answer))
    return answer


# ---- Login

async def logins(server):
    client = await connect(server)
    answer = await client.ask("ReadWrite", [login(ADMINISTRATOR, ADMIN_PASSWORD)])
    require(error_code(answer) == 0, "the login failed: %r" % answer)
    new_id = answer["commands"][0].get("readValue")
    require(isinstance(new_id, str) and re.fullmatch("[0-9a-f]{128}", new_id),
            "the login answered %r, not a new session id" % new_id)
    require(answer.get("sessionId") == new_id, "the request ran under %r" % answer.get("sessionId"))
    # The new session is the connection's, with the administrator's rights.
    read = await client.ask("ReadWrite", [{"symbol": "OrvixSrv.Config::PROJECTNAME"}])
    require(not errors_of(read) and read.get("sessionId") == new_id, "the next request was %r" % read)

    # A mistyped password of a login for one request refuses the request and leaves the connection's session.
    typo = await client.ask("ReadWrite", [login(ADMINISTRATOR, "typo", persistPreviousSession=True),
                                          {"symbol": "OrvixSrv.Config::PROJECTNAME"}])
    require(error_code(typo) == AUTH_FAILED, "a wrong password for one request was answered %r" % typo)
    read = await client.ask("ReadWrite", [{"symbol": "OrvixSrv.Config::PROJECTNAME"}])
    require(not errors_of(read) and read.get("sessionId") == new_id, "after the refused login: %r" % read)

    # A login for one request tells only the start of its id, and leaves the connection its own session.
    guest = await connect(server)
    before = await guest.ask("ReadWrite", [{"symbol": "OrvixSrv.Config::PROJECTNAME"}])
    kept = await guest.ask("ReadWrite", [login(ADMINISTRATOR, ADMIN_PASSWORD, persistPreviousSession=True),
                                         {"symbol": "OrvixSrv.Config::PROJECTNAME"}])
    short = kept["commands"][0].get("readValue")
    require(isinstance(short, str) and re.fullmatch("[0-9a-f]{8}[.]{3}", short), "the kept login answered %r" % short)
    require(not errors_of(kept), "the request of the kept login failed: %r" % kept)
    after = await guest.ask("ReadWrite", [{"symbol": "OrvixSrv.Config::PROJECTNAME"}])
    require(after.get("sessionId") == before.get("sessionId") and errors_of(after),
            "after the request the connection ran as %r: %r" % (after.get("sessionId"), after))

    # Logout gives the connection a guest's session, and a provider's user the provider's end-session address.
    await succeed(client, [{"symbol": "OrvixSrv.Config::OAUTHAUTHORIZATION_2_0", "writeValue": {"Corp": provider(
        OAUTHAUTHORIZATION_AUTHDOMAIN="OrvixUserManagement", OAUTHAUTHORIZATION_CLIENTID="orvix panel",
        OAUTHAUTHORIZATION_ENDSESSIONENDPOINT="https://idp.example/logout")}}])
    out = await client.ask("ReadWrite", [{"symbol": "Logout"}])
    require(not errors_of(out) and out["commands"][0].get("readValue") ==
            {"redirectUrl": "https://idp.example/logout?client_id=orvix%20panel"}, "Logout was answered %r" % out)
    refused = await client.ask("ReadWrite", [{"symbol": "OrvixSrv.Config::PROJECTNAME"}])
    require(errors_of(refused) and refused.get("sessionId") != new_id, "after the logout: %r" % refused)

    two = await guest.ask("ReadWrite", [login("a", "b"), login("c", "d")])
    require((two.get("error") or {}).get("code") == API and
            (two.get("error") or {}).get("reason") == "Only one Login command allowed per request",
            "two Logins were answered %r" % two)
    no_password = await guest.ask("ReadWrite", [{"symbol": "Login", "writeValue": {"userName": ADMINISTRATOR}}])
    require(error_code(no_password) == INVALID_PARAMETER, "a Login without password was answered %r" % no_password)
    for connection in (client, guest):
        await connection.connection.close()


def case_login(server):
    start_logging_in(server)
    asyncio.run(logins(server))
    stop_cleanly(server)


# ---- The lockout

async def attempt(server, user, password):
    """One Login on a connection of its own; its error code and when the answer came."""
    client = await connect(server)
    answer = await client.ask("ReadWrite", [login(user, password)])
    await client.connection.close()
    return answer, time.monotonic()


async def wait_for_login(server, user, password):
    """Logs in with the right password as soon as the block lets it; the last answer."""
    deadline = time.monotonic() + PATIENCE_SECONDS
    while True:
        answer, _ = await attempt(server, user, password)
        if error_code(answer) != AUTH_WAIT:
            return answer
        require(time.monotonic() < deadline, "%s was blocked for %d s" % (user, PATIENCE_SECONDS))
        await asyncio.sleep(0.2)


async def blocked_run(server, user):
    """Four wrong passwords, then two more within the block: the answers, and whether they came in time."""
    codes = []
    for _ in range(4):
        answer, fourth = await attempt(server, user, "wrong")
        codes.append(error_code(answer))
    reasons = []
    for _ in range(2):
        answer, last = await attempt(server, user, "wrong")
        codes.append(error_code(answer))
        reasons.append(((answer.get("commands") or [{}])[0].get("error") or {}).get("reason"))
    return codes, reasons, last - fourth <= CONCLUSIVE_SECONDS


async def restarted(server, admin):
    """The server started again, with an empty table of failed logins: a login does not clear its address's
    failures, so the address of a run that was not conclusive would block the next run from its start."""
    await admin.connection.close()
    stop_cleanly(server)
    server.start(options=["--requireAuth=2"])
    return await administrator(server)


async def lockout(server):
    admin = await administrator(server)
    users = ["lena%d" % n for n in range(LOCKOUT_TRIES)] + ["max%d" % n for n in range(LOCKOUT_TRIES)]
    for user in users:
        await succeed(admin, [{"symbol": "OrvixUserManagement.AddUser",
                               "writeValue": {"userName": user, "password": user + "-Pw-42"}}])

    # The extension locks an account at its fifth wrong password: the marked fifth attempt reached it.
    await succeed(admin, [{"symbol": "OrvixUserManagement.Config::MAX_INVALID_LOGIN_ATTEMPTS", "writeValue": 5}])
    for n in range(LOCKOUT_TRIES):
        user = "lena%d" % n
        codes, reasons, in_time = await blocked_run(server, user)
        if not in_time:
            admin = await restarted(server, admin)
            continue
        require(codes == [AUTH_FAILED] * 4 + [AUTH_WAIT] * 2, "%s was answered %r" % (user, codes))
        require(reasons == ["Too many failed login attempts"] * 2, "the blocked attempts said %r" % reasons)
        locked = await admin.events("MSG_USER_LOCKED_AFTER_FAILED_LOGINS")
        require(any(user in json.dumps(event) for event in locked), "the extension never saw %s's fifth" % user)
        break
    else:
        raise Failure("no run fell within the %d s block" % BLOCK_SECONDS)

    # With six allowed the sixth would lock the account: the sixth attempt within the block never reached the
    # extension, since the right password logs in once the block is over.
    await succeed(admin, [{"symbol": "OrvixUserManagement.Config::MAX_INVALID_LOGIN_ATTEMPTS", "writeValue": 6}])
    admin = await restarted(server, admin)
    for n in range(LOCKOUT_TRIES):
        user = "max%d" % n
        codes, _, in_time = await blocked_run(server, user)
        answer = await wait_for_login(server, user, user + "-Pw-42")
        # The login cleared the user's record, not the address's: the address's next wrong password is its
        # fifth failure and blocks it at once, so the one after it waits.
        first, first_at = await attempt(server, user, "wrong")
        second, second_at = await attempt(server, user, "wrong")
        if not in_time or second_at - first_at > CONCLUSIVE_SECONDS:
            admin = await restarted(server, admin)
            continue
        require(codes == [AUTH_FAILED] * 4 + [AUTH_WAIT] * 2, "%s was answered %r" % (user, codes))
        require(error_code(answer) == 0, "%s's right password after the block was answered %r" % (user, answer))
        again = [error_code(first), error_code(second)]
        require(again == [AUTH_FAILED, AUTH_WAIT], "after the login %s was answered %r" % (user, again))
        break
    else:
        raise Failure("no run fell within the %d s block" % BLOCK_SECONDS)
    await admin.connection.close()


def case_lockout(server):
    start_logging_in(server)
    asyncio.run(lockout(server))
    stop_cleanly(server)


# ---- An own login between guesses

async def own_login(server):
    """From one address: wrong passwords at three accounts, a login to an account of its own, four more wrong
    ones. The login does not lift the address's block, which its fourth failure starts."""
    admin = await administrator(server)
    for user in ("ada", "bea", "cem", "dov"):
        await succeed(admin, [{"symbol": "OrvixUserManagement.AddUser",
                               "writeValue": {"userName": user, "password": user + "-Pw-42"}}])
    before = [error_code((await attempt(server, user, "wrong"))[0]) for user in ("ada", "bea", "cem")]
    require(before == [AUTH_FAILED] * 3, "the first three guesses were answered %r" % before)
    own, _ = await attempt(server, "dov", "dov-Pw-42")
    require(error_code(own) == 0, "the own login was answered %r" % own)
    after = [error_code((await attempt(server, user, "wrong"))[0]) for user in ("ada", "bea", "cem", "ada")]
    # The fourth failure is answered by the extension and blocks the address for 4 s; the three after it come
    # within that block (a few hashes' time), one of them at the latest.
    require(after[0] == AUTH_FAILED and AUTH_WAIT in after[1:] and set(after) <= {AUTH_FAILED, AUTH_WAIT},
            "after the own login the guesses were answered %r" % after)
    await admin.connection.close()


def case_own_login(server):
    start_logging_in(server)
    asyncio.run(own_login(server))
    stop_cleanly(server)


# ---- Unknown names

# Each round comes from an address of its own with one unknown name and one wrong password of an account of
# its own, so that no key of the lockout reaches its block; the medians of the rounds are compared.
NAME_ROUNDS = 9
# A refusal without a hash answers in a small part of one; a busy machine slows both kinds alike.
TIME_FACTOR = 3


async def timed_refusal(server, index, user, password):
    """A Login from client address `index`: its answer, and how long the answer took."""
    client = Client(await connect_from(server, index))
    started = time.monotonic()
    answer = await client.ask("ReadWrite", [login(user, password)])
    took = time.monotonic() - started
    await client.connection.close()
    return answer, took


async def unknown_names(server):
    admin = await administrator(server)
    for n in range(NAME_ROUNDS):
        await succeed(admin, [{"symbol": "OrvixUserManagement.AddUser",
                               "writeValue": {"userName": "tara%d" % n, "password": "tara-Pw-42-%d" % n}}])
    await admin.connection.close()
    times = {"unknown": [], "wrong": []}
    answers = []
    for n in range(NAME_ROUNDS):
        tries = [("unknown", "nobody%d" % n, "tara-Pw-42-%d" % n), ("wrong", "tara%d" % n, "not-the-Pw-42")]
        # Now one kind first, now the other, so that neither always meets a warmer server.
        for kind, user, password in (tries if n % 2 == 0 else tries[::-1]):
            answer, took = await timed_refusal(server, n, user, password)
            times[kind].append(took)
            command = (answer.get("commands") or [{}])[0]
            answers.append((kind, command.get("error"), answer.get("error")))
    first = answers[0]
    for kind, command_error, request_error in answers:
        require((command_error or {}).get("code") == AUTH_FAILED, "%s was answered %r" % (kind, command_error))
        require((command_error, request_error) == first[1:],
                "%s was answered %r, %s %r" % (kind, (command_error, request_error), first[0], first[1:]))
    unknown = statistics.median(times["unknown"])
    wrong = statistics.median(times["wrong"])
    medians = "medians: an unknown name %.1f ms, a wrong password %.1f ms" % (unknown * 1000, wrong * 1000)
    require(max(unknown, wrong) <= TIME_FACTOR * min(unknown, wrong), medians)
    print(medians)


def case_unknown_names(server):
    start_logging_in(server)
    asyncio.run(unknown_names(server))
    stop_cleanly(server)


# ---- Failed logins without pause

GUESSING_ADDRESSES = 5
GUESSING_SECONDS = 5
GUESSING_MAX_ENTRIES = 2000
GUESSING_PASSWORD = "not-the-Pw-42"
AUTH_USER_NOT_FOUND = 4098
# What the log keeps of a client's guessing within one log interval (a minute unless set), per result code: its
# first failure in full and the sum of the rest, which goes out when the interval ends or the server stops;
# of the blocked attempts (AUTH_WAIT) only the sum. An address meets three codes: its account's wrong password,
# its unknown names and the blocked attempts.
MOST_ENTRIES_PER_ADDRESS = 3 + 2
# The names the log's sums show at the most.
MOST_NAMES = 5
# A log interval short enough to end while the clients still guess, and how long they guess then.
SHORT_LOG_INTERVAL = "PT2S"
SHORT_GUESSING_SECONDS = 3


def guessed_names(index):
    """What client `index` tries: its own account, with wrong passwords, and unknown names, each the client's
    own, so that the log's entries tell the clients apart."""
    return ["guessed%d" % index] + ["nobody%d-%d" % (index, n) for n in range(6)]


async def guess(server, index, seconds):
    """Client `index` fails logins on one connection as fast as the answers come, for `seconds`: the codes of
    the answers, counted."""
    client = Client(await connect_from(server, index))
    names = guessed_names(index)
    codes = {}
    started = time.monotonic()
    tries = 0
    while time.monotonic() - started < seconds:
        answer = await client.ask("ReadWrite", [login(names[tries % len(names)], GUESSING_PASSWORD)])
        tries += 1
        code = error_code(answer)
        codes[code] = codes.get(code, 0) + 1
    await client.connection.close()
    return codes


async def guess_from_all(server, seconds):
    """Every client guesses for `seconds` at once: per client index, the failed logins the server answered."""
    seen = await asyncio.wait_for(asyncio.gather(*(guess(server, index, seconds)
                                                   for index in range(GUESSING_ADDRESSES))), LOAD_SECONDS)
    failed = {}
    for index, codes in enumerate(seen):
        require(set(codes) <= {AUTH_FAILED, AUTH_WAIT, TOO_MANY_CONNECTIONS},
                "client %d was answered %r" % (index, codes))
        # A request that the flood protection refused never reached the login.
        failed[index] = codes.get(AUTH_FAILED, 0) + codes.get(AUTH_WAIT, 0)
    print("failed logins per client in %d s: %r" % (seconds, seen))
    return failed


async def logged_guessing(admin):
    """Per client index: its entries among the failed logins' firsts (AUTH_FAILED, which name the user tried)
    and sums (MULTIPLE_AUTH_FAILED, which name the client), as (kind, code, count, names)."""
    firsts = await admin.events("AUTH_FAILED")
    sums = await admin.events("MULTIPLE_AUTH_FAILED")
    for entry in firsts + sums:
        require(GUESSING_PASSWORD not in json.dumps(entry), "an entry shows the password tried: %r" % entry)
    kept = {index: [] for index in range(GUESSING_ADDRESSES)}
    by_name = {name: index for index in range(GUESSING_ADDRESSES) for name in guessed_names(index)}
    by_address = {client_address(index): index for index in range(GUESSING_ADDRESSES)}
    for entry in firsts:
        parameters = entry_parameters(entry)
        name = str(parameters.get("userName", "")).split("::")[-1]
        if name in by_name:
            kept[by_name[name]].append(("first", parameters.get("code"), 1, [name]))
    for entry in sums:
        parameters = entry_parameters(entry)
        if parameters.get("client") in by_address:
            names = [name.split("::")[-1] for name in str(parameters.get("userNames", "")).split(", ") if name]
            kept[by_address[parameters["client"]]].append(
                ("sum", parameters.get("code"), parameters.get("count", 0), names))
    return kept


async def accounted_for(admin, failed):
    """Waits until the log's entries count every failed login of `failed` (never more); then the entries."""
    deadline = time.monotonic() + PATIENCE_SECONDS
    while True:
        kept = await logged_guessing(admin)
        counted = {index: sum(entry[2] for entry in entries) for index, entries in kept.items()}
        if counted == failed:
            return kept
        require(time.monotonic() < deadline and all(counted[index] <= failed[index] for index in failed),
                "the log accounts for %r of the failed logins %r: %r" % (counted, failed, kept))
        await asyncio.sleep(0.5)


def check_guessing_entries(kept, most_per_address):
    for index, entries in kept.items():
        address = client_address(index)
        require(len(entries) <= most_per_address, "%d entries for %s: %r" % (len(entries), address, entries))
        require(not [entry for entry in entries if entry[:2] == ("first", AUTH_WAIT)],
                "a blocked attempt of %s has an entry of its own: %r" % (address, entries))
        for entry in entries:
            require(len(entry[3]) <= MOST_NAMES and set(entry[3]) <= set(guessed_names(index)),
                    "an entry of %s names %r" % (address, entry))
        # The log keeps the extension's own code for an unknown name, which the client was told as a wrong
        # password.
        codes = {entry[1] for entry in entries}
        require(AUTH_USER_NOT_FOUND in codes and codes <= {AUTH_FAILED, AUTH_USER_NOT_FOUND, AUTH_WAIT},
                "the codes of %s's entries: %r" % (address, entries))
    print("entries per address: %r" % {client_address(index): len(entries) for index, entries in kept.items()})


async def prepare_guessing(server):
    admin = await administrator(server)
    for index in range(GUESSING_ADDRESSES):
        await succeed(admin, [{"symbol": "OrvixUserManagement.AddUser",
                               "writeValue": {"userName": "guessed%d" % index, "password": "guessed-Pw-42"}}])
    # The logger reads MAXENTRIES when it starts.
    await succeed(admin, [{"symbol": "OrvixSqliteLogger.Config::MAXENTRIES", "writeValue": GUESSING_MAX_ENTRIES}])
    await admin.connection.close()


async def guessing_within_an_interval(server):
    admin = await administrator(server)
    require(await admin.events("START_SRV"), "the log holds no START_SRV before the guessing")
    failed = await guess_from_all(server, GUESSING_SECONDS)
    # Within the minute of the log interval only the first failures are written, each at once.
    deadline = time.monotonic() + PATIENCE_SECONDS
    while True:
        kept = await logged_guessing(admin)
        firsts = {index: sorted(entry[1] for entry in entries if entry[0] == "first") for index, entries in kept.items()}
        if all(codes == [AUTH_USER_NOT_FOUND, AUTH_FAILED] for codes in firsts.values()):
            break
        require(time.monotonic() < deadline, "the first failures logged: %r" % kept)
        await asyncio.sleep(0.5)
    require(all(entry[0] == "first" for entries in kept.values() for entry in entries),
            "sums went out before the interval ended: %r" % kept)
    await admin.connection.close()
    return failed


async def guessing_after_the_stop(server, failed):
    admin = await administrator(server)
    kept = await accounted_for(admin, failed)
    check_guessing_entries(kept, MOST_ENTRIES_PER_ADDRESS)
    require(await admin.events("START_SRV"), "the failed logins pushed START_SRV out of the log")
    await admin.connection.close()


async def guessing_past_intervals(server, before):
    admin = await administrator(server)
    failed = await guess_from_all(server, SHORT_GUESSING_SECONDS)
    # The sums of the intervals that ended while the clients guessed, and of the last one once it has ended.
    await accounted_for(admin, {index: before[index] + failed[index] for index in before})
    require(await admin.events("START_SRV"), "the failed logins pushed START_SRV out of the log")
    await admin.connection.close()


def case_login_guessing(server):
    """Five client addresses fail logins without pause for 5 s into a log of 2,000 entries: within the log
    interval only each address's first failures are written; the stop writes the sums, which count every
    failed login its client was answered; each address has a few entries and the start of the server is still
    in the log. With a log interval that ends while they guess, the sums go out as each interval ends."""
    start_logging_in(server)
    asyncio.run(prepare_guessing(server))
    stop_cleanly(server)
    server.start(options=["--requireAuth=2"])
    failed = asyncio.run(guessing_within_an_interval(server))
    stop_cleanly(server)
    set_config(server, 'FLOODPROTECTION_LOG_INTERVAL="%s"' % SHORT_LOG_INTERVAL)
    server.start(options=["--requireAuth=2"])
    asyncio.run(guessing_after_the_stop(server, failed))
    asyncio.run(guessing_past_intervals(server, failed))
    stop_cleanly(server)


# ---- OAuth 2.0 providers

CLIENT_SECRET = "e2e-client-secret-Zq9"


def provider(**changes):
    entry = {
        "OAUTHAUTHORIZATION_USEASDEFAULT": True,
        "OAUTHAUTHORIZATION_AUTHDOMAIN": "CorpAuth",
        "OAUTHAUTHORIZATION_AUTHORIZATIONENDPOINT": "https://idp.example/authorize",
        "OAUTHAUTHORIZATION_TOKENENDPOINT": "https://idp.example/token",
        "OAUTHAUTHORIZATION_KEYSENDPOINT": "https://idp.example/keys",
        "OAUTHAUTHORIZATION_CLIENTID": "orvix",
        "OAUTHAUTHORIZATION_CLIENTSECRET": CLIENT_SECRET,
        "OAUTHAUTHORIZATION_EXPECTEDISSUER": "https://idp.example",
    }
    entry.update(changes)
    return {key: value for key, value in entry.items() if value is not None}


NO_HTTPS = ("The OAuth 2.0 authorization configuration 'P' has an endpoint (OAUTHAUTHORIZATION_TOKENENDPOINT) that "
            "does not use HTTPS. Only endpoints on the local machine may use plain HTTP.")
PROVIDER_REFUSALS = (
    ("OAUTHAUTHORIZATION_2_0", {"P": provider(OAUTHAUTHORIZATION_TOKENENDPOINT="http://idp.example/t")},
     INVALID_PARAMETER, NO_HTTPS),
    ("OAUTHAUTHORIZATION_2_0",
     {"P": provider(), "Q": provider(OAUTHAUTHORIZATION_AUTHDOMAIN="QAuth",
                                     OAUTHAUTHORIZATION_AUTHORIZATIONENDPOINT="https://q.example/authorize")},
     INVALID_PARAMETER, "Only one OAuth 2.0 authorization configuration can be set as default."),
    ("OAUTHAUTHORIZATION_2_0", {"P": provider(OAUTHAUTHORIZATION_USEASDEFAULT=None)}, REQUIRED_FIELD,
     "OAUTHAUTHORIZATION_USEASDEFAULT"),
)


async def provider_settings(server):
    client = await connect(server)
    for key, value, code, reason in PROVIDER_REFUSALS:
        answer = await client.ask("ReadWrite", [{"symbol": "OrvixSrv.Config::" + key, "writeValue": value,
                                                 "commandOptions": ["SendErrorMessage"]}])
        error = answer["commands"][0].get("error") or {}
        require(error.get("code") == code and error.get("reason") == reason, "%r was answered %r" % (value, answer))
    written = await succeed(client, [{"symbol": "OrvixSrv.Config::OAUTHAUTHORIZATION_2_0", "writeValue": {
        "P": provider(OAUTHAUTHORIZATION_AUTHDOMAIN="OrvixUserManagement", OAUTHAUTHORIZATION_SCOPE="openid")}}])
    require(CLIENT_SECRET not in json.dumps(written), "the write answered the secret: %r" % written)
    # The login page learns of the provider from the domain it logs in through.
    domains = (await succeed(client, [{"symbol": "ListDomains"}]))["commands"][0]["readValue"]
    described = (domains.get("OrvixUserManagement") or {}).get("oauthConfig")
    require(described == {"displayName": "P", "authorizationEndpoint": "https://idp.example/authorize",
                          "clientId": "orvix", "responseType": "code", "scope": "openid"},
            "ListDomains described the provider as %r" % described)
    require(CLIENT_SECRET not in json.dumps(domains), "ListDomains answered the secret")
    # One member written alone is checked with the provider it lands in.
    alone = await client.ask("ReadWrite", [{
        "symbol": "OrvixSrv.Config::OAUTHAUTHORIZATION_2_0::P::OAUTHAUTHORIZATION_TOKENENDPOINT",
        "writeValue": "http://idp.example/t", "commandOptions": ["SendErrorMessage"]}])
    error = alone["commands"][0].get("error") or {}
    require(error.get("code") == INVALID_PARAMETER and error.get("reason") == NO_HTTPS,
            "a plain-HTTP token endpoint written alone was answered %r" % alone)
    (read,) = (await succeed(client, [{"symbol": "OrvixSrv.Config::OAUTHAUTHORIZATION_2_0"}]))["commands"]
    require(CLIENT_SECRET not in json.dumps(read), "a read answered the secret: %r" % read)
    await client.connection.close()


def stored_secrets(server):
    """The stored texts of every client secret, and the whole storage file's bytes."""
    path = os.path.join(server.work, STORAGE_FILE)
    try:
        with sqlite3.connect("file:%s?mode=ro" % path, uri=True) as database:
            rows = database.execute("SELECT path, value FROM value WHERE path LIKE '%OAUTHAUTHORIZATION_CLIENTSECRET%'"
                                    " OR name = 'OAUTHAUTHORIZATION_CLIENTSECRET'").fetchall()
    except sqlite3.Error as failure:
        raise Failure("the storage could not be read: %s" % failure)
    with open(path, "rb") as file:
        content = file.read()
    return rows, content


def case_oauth(server):
    server.start()
    asyncio.run(provider_settings(server))
    stop_cleanly(server)
    rows, content = stored_secrets(server)
    require(rows, "the storage holds no client secret")
    for path, value in rows:
        require(isinstance(value, str) and value and value != CLIENT_SECRET,
                "the secret at %s is stored as %r" % (path, value))
    require(CLIENT_SECRET.encode() not in content, "the storage file holds the client secret in the clear")
    # The protected secret is read back by the next start.
    server.start()
    stop_cleanly(server)


# ---- The session listing and forced logout

async def two_administrators(server):
    admin = await administrator(server)
    other = await connect(server)
    answer = await other.ask("ReadWrite", [login(ADMINISTRATOR, ADMIN_PASSWORD)])
    require(error_code(answer) == 0, "the second login failed: %r" % answer)
    return admin, other, answer["commands"][0]["readValue"]


async def listing(server):
    admin, other, _ = await two_administrators(server)
    listed = (await succeed(admin, [{"symbol": "ListActiveSessions"}]))["commands"][0]["readValue"]
    objects = [entry for entries in (listed.get("clients") or {}).values() for entry in entries]
    require(len(objects) >= 2, "the listing holds %r" % listed)
    require(sum(1 for entry in objects if entry.get("isCurrentSession") is True) == 1,
            "not one current session: %r" % listed)
    require(all(re.fullmatch("[0-9a-f]{8}[.]{3}", str(entry.get("sessionId", ""))) for entry in objects),
            "a session id was listed whole: %r" % listed)
    for connection in (admin, other):
        await connection.connection.close()


def case_sessions(server):
    start_logging_in(server)
    asyncio.run(listing(server))
    stop_cleanly(server)


async def forced_logouts(server):
    admin, other, other_id = await two_administrators(server)
    nobody = await admin.ask("ReadWrite", [{"symbol": "ForceLogout", "writeValue": {"clientIp": "192.0.2.99"}}])
    require(error_code(nobody) == ENTRY_NOT_FOUND, "a forced logout of nobody was answered %r" % nobody)
    await succeed(admin, [{"symbol": "ForceLogout", "writeValue": {"sessionId": other_id}}])
    try:
        await asyncio.wait_for(other.connection.wait_closed(), PATIENCE_SECONDS)
    except asyncio.TimeoutError:
        raise Failure("the logged-out client's WebSocket stayed open")
    still = await succeed(admin, [{"symbol": "OrvixSrv.Config::PROJECTNAME"}])
    require(still["commands"][0].get("error") is None, "the caller lost its own session: %r" % still)
    await admin.connection.close()


def case_forced_logout(server):
    start_logging_in(server)
    asyncio.run(forced_logouts(server))
    stop_cleanly(server)


NAMESPACE_CASES = ("unknown_names",)


def main():
    # The harness's entry runs the case in its fresh working directory; it knows the cases of this file too.
    server_e2e.CASES.update({"login": case_login, "lockout": case_lockout, "own_login": case_own_login,
                             "unknown_names": case_unknown_names, "login_guessing": case_login_guessing,
                             "oauth": case_oauth, "sessions": case_sessions, "forced_logout": case_forced_logout})
    if server_e2e.case_arguments(server_e2e.CASES).case in NAMESPACE_CASES:
        if os.environ.get(NAMESPACE_MARK) != "1":
            return server_e2e.in_own_namespace(sys.argv[1:], script=__file__)
        if not server_e2e.make_links([["ip", "link", "set", "lo", "up"]], "loopback interface"):
            return SKIPPED
    return server_e2e.main()


if __name__ == "__main__":
    sys.exit(main())
