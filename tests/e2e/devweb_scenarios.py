"""End to end against the development web application on the build's origin (port 3000).

The real application signs in through the authorize page (a stand-in browser follows its link),
reaches the API through its own HTTP client, and uploads a chunk file with its curl upload to the
presigned URL; the web application's side is read back through the control API.

Usage: devweb_scenarios.py --app LAUNCHER
"""
import argparse
import os
import secrets
import sys
import tempfile
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devweb import DevWeb, write_fake_browser  # noqa: E402
from harness import invoke  # noqa: E402
from webdriver import app_session  # noqa: E402

ORIGIN = "http://localhost:3000"

# One request through the host's HTTP client commands, as the page's hostFetch sends it.
REQUEST = """
const [method, url, token, body, done] = arguments;
const host = window.__VELOMAR_HOST__;
(async () => {
  const headers = [["Authorization", "Bearer " + token]];
  if (body !== null) headers.push(["Content-Type", "application/json"]);
  const data = body === null ? null : Array.from(new TextEncoder().encode(JSON.stringify(body)));
  const rid = await host.invoke("plugin:http|fetch", {clientConfig: {method, url, headers, data}});
  const answer = await host.invoke("plugin:http|fetch_send", {rid});
  const bytes = await host.invoke("plugin:http|fetch_read_body", {rid: answer.rid});
  const text = new TextDecoder().decode(new Uint8Array(bytes));
  done({status: answer.status, json: text ? JSON.parse(text) : null});
})().catch(e => done({error: String(e)}));
"""


def api(session, method, path, token, body=None):
    answer = session.execute_async(REQUEST, method, ORIGIN + path, token, body)
    assert "error" not in answer, answer
    return answer


def run(session, web):
    user = web.default_user()

    # Sign-in: the login command opens the authorize page; its link brings the callback back.
    state = secrets.token_hex(16)
    query = urllib.parse.urlencode([("callback", "velomar-mirvo://auth/callback"), ("state", state)])
    answer = invoke(session, "plugin:mirvo-capture|login",
                    {"authorizeUrl": f"{ORIGIN}/app/mirvo/companion/authorize?{query}",
                     "callbackScheme": "velomar-mirvo"})
    assert "ok" in answer, answer
    callback = urllib.parse.urlsplit(answer["ok"])
    params = dict(urllib.parse.parse_qsl(callback.query))
    assert (callback.scheme, callback.netloc, callback.path) == ("velomar-mirvo", "auth", "/callback")
    assert params["state"] == state
    assert params["token"] == user["token"], "the callback carries another token"
    assert (params["name"], params["org"], params["locale"]) == ("Dev User", "Velomar Dev", "en")
    token = params["token"]

    # The API through the application's own HTTP client.
    assert api(session, "GET", "/api/mirvos", "vm_not_a_session")["status"] == 401
    created = api(session, "POST", "/api/mirvos", token,
                  {"durationSeconds": 0, "status": "listening", "clientId": None, "subClientId": None,
                   "subClientUnsure": True, "wantsTimeEntry": False,
                   "audio": {"localRef": "e2e-ref", "filename": "mirvo.m4a",
                             "contentType": "audio/mp4", "byteSize": 0}})
    assert created["status"] == 201, created
    public_id = created["json"]["mirvo"]["publicId"]
    chunk = api(session, "POST", f"/api/mirvos/{public_id}/chunks", token, {"index": 0})["json"]["chunk"]

    # The chunk upload: the application's curl PUT to the presigned URL.
    folder = os.path.join(os.environ["XDG_DATA_HOME"], "com.velomar.mirvo", "listens", "e2e-ref")
    os.makedirs(folder, exist_ok=True)
    data = secrets.token_bytes(200_000)
    with open(os.path.join(folder, "chunk-000.m4a"), "wb") as f:
        f.write(data)
    upload = {"localRef": "e2e-ref", "index": 0, "url": chunk["url"], "contentType": chunk["contentType"]}
    tampered = dict(upload, url=chunk["url"].replace("sig=", "sig=0"))
    assert invoke(session, "plugin:mirvo-capture|upload_local_chunk", tampered) == \
        {"error": "Could not upload the mirvo chunk."}
    wrong_type = dict(upload, contentType="audio/aac")
    assert invoke(session, "plugin:mirvo-capture|upload_local_chunk", wrong_type) == \
        {"error": "Could not upload the mirvo chunk."}
    assert invoke(session, "plugin:mirvo-capture|upload_local_chunk", upload) == {"ok": None}
    assert web.chunk_bytes(public_id, 0) == data
    assert [c["puts"] for c in web.chunks(public_id)] == [1]

    # Completion, stop and processing, then the user's confirmation in the web application.
    done = api(session, "POST", f"/api/mirvos/{public_id}/chunks/0/complete", token,
               {"byteSize": len(data), "durationSeconds": 1})
    assert done["status"] == 200, done
    stopped = api(session, "POST", f"/api/mirvos/{public_id}/stop", token, {"durationSeconds": 1})
    assert stopped["json"]["mirvo"]["status"] == "stopped", stopped
    processing = api(session, "POST", f"/api/mirvos/{public_id}/process", token, {"durationSeconds": 1})
    assert processing["json"]["mirvo"]["status"] == "processing", processing
    web.wait_for_status(public_id, {"awaiting_confirm"}, timeout=30)
    web.confirm(public_id)
    summary = api(session, "GET", f"/api/mirvos/{public_id}", token)["json"]["mirvo"]
    assert (summary["status"], summary["audio"]["uploaded"]) == ("confirmed", True), summary

    # A fault on demand reaches the application as the status it names.
    web.fault("/api/timers", status=500, error="Down.", times=1)
    failed = api(session, "GET", "/api/timers", token)
    assert (failed["status"], failed["json"]) == (500, {"error": "Down."}), failed
    assert api(session, "GET", "/api/timers", token)["status"] == 200


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as temp, DevWeb(port=3000, processing_ms=300) as web:
        write_fake_browser(temp, options.app)
        os.environ["PATH"] = temp + os.pathsep + os.environ.get("PATH", "")
        with app_session(options.app, script_timeout_ms=120000) as session:
            run(session, web)
    print("e2e devweb: passed")


if __name__ == "__main__":
    main()
