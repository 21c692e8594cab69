#!/usr/bin/env python3
"""The owner's browser on the reader's page, through Debian's chromium and
chromedriver: logs in with the login address the reader's code holds,
uploads the books (the big one's connections are cut once part of it is
sent, and the page has to go on where it stopped), downloads one, makes a
folder and deletes a file; then a browser of its own logs in with the PIN.

Runs as root of the test's private network, so that it may cut the
connections with ss -K. Prints one JSON record:
  ok               whether every step did what the owner would see
  failure          the step that went wrong (page: the text the page showed)
  console_errors   the browser console's errors, but for the cut uploads
                   and the not-yet-logged-in listing of the PIN login
  cut              what ss killed and when, the chunk that broke for it, and
                   where the upload went on
  downloaded       the SHA-256 of the downloaded file

With QG_WEB_SHOTS=DIR it saves the page at the end as a phone and a laptop
draw it: DIR/web-page-phone.png and DIR/web-page-laptop.png.
"""

import argparse
import hashlib
import json
import os
import re
import subprocess
import sys
import time
import traceback
import urllib.parse

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import WebDriverWait

# As slow as a good Wi-Fi, so that the big upload lasts long enough to be
# cut part-way; chromium's own network emulation paces what it sends.
UPLOAD_BYTES_PER_SECOND = 16 * 1024 * 1024

# What the page's upload rows show, per file, every time it changes, and
# how the server answered each chunk the page sent.
WATCH_UPLOADS = """
window.qgStates = [];
const last = {};
const note = () => {
  for (const row of document.querySelectorAll('#uploads .upload')) {
    const file = row.querySelector('.file').textContent;
    const state = row.querySelector('.state').textContent;
    if (last[file] !== state) { last[file] = state; window.qgStates.push([file, state]); }
  }
};
new MutationObserver(note).observe(document.getElementById('uploads'),
                                   { subtree: true, childList: true, characterData: true });
window.qgChunks = [];
const open = XMLHttpRequest.prototype.open;
const send = XMLHttpRequest.prototype.send;
XMLHttpRequest.prototype.open = function (method, url) {
  this.qgTarget = method === 'PUT' ? new URL(url, location.href).searchParams : null;
  return open.apply(this, arguments);
};
XMLHttpRequest.prototype.send = function () {
  const q = this.qgTarget;
  if (q) this.addEventListener('loadend', () => window.qgChunks.push(
      { path: q.get('path'), offset: Number(q.get('offset')), status: this.status, answer: this.responseText }));
  return send.apply(this, arguments);
};
"""

UPLOAD_ROWS = """
return Array.from(document.querySelectorAll('#uploads .upload')).map((row) => ({
  file: row.querySelector('.file').textContent,
  state: row.querySelector('.state').textContent,
  value: row.querySelector('progress').value,
  done: row.classList.contains('done'),
  failed: row.classList.contains('failed'),
}));
"""

LISTING = """
return Array.from(document.querySelectorAll('#listing tbody tr')).map((row) => [
  row.querySelector('td.name a span:last-child').textContent,
  row.querySelector('td.name .icon').classList.contains('dir'),
]);
"""

SHOWS_LISTING = """
return !document.getElementById('files').classList.contains('hidden') &&
       document.querySelector('#listing table, #listing .empty') !== null;
"""


class Failure(Exception):
    pass


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def browser(profile, downloads):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + profile,
                "--window-size=1280,800", "--no-first-run", "--no-default-browser-check",
                "--disable-background-networking", "--disable-component-update", "--disable-sync"):
        options.add_argument(arg)
    options.add_experimental_option("prefs", {
        "download.default_directory": downloads,
        "download.prompt_for_download": False,
        "safebrowsing.enabled": False,
    })
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # Chromium keeps caches and crash reports under the home folder.
    env = dict(os.environ, HOME=profile, XDG_CONFIG_HOME=profile, XDG_CACHE_HOME=profile)
    service = Service(executable_path="/usr/bin/chromedriver", env=env,
                      log_path=os.path.join(os.path.dirname(profile), os.path.basename(profile) + "-driver.log"))
    return webdriver.Chrome(service=service, options=options)


def wait_for(driver, what, predicate, seconds=30, every=0.05):
    try:
        return WebDriverWait(driver, seconds, poll_frequency=every).until(lambda d: predicate())
    except TimeoutException:
        raise Failure("waited %d s for %s" % (seconds, what)) from None


def listing(driver):
    return [tuple(entry) for entry in driver.execute_script(LISTING)]


def upload_rows(driver):
    return driver.execute_script(UPLOAD_ROWS)


def alert_text_then(driver, answer=None):
    alert = WebDriverWait(driver, 10).until(expected_conditions.alert_is_present())
    text = alert.text
    if answer is not None:
        alert.send_keys(answer)
    alert.accept()
    return text


def chunks_of(driver, path):
    return [c for c in driver.execute_script("return window.qgChunks") if c["path"] == path]


def cut_connections(driver, host, port, path, server_log, result):
    """Once the big upload is past 30 %, ss -K kills every connection to the
    server, until a chunk of that upload breaks for it."""
    wait_for(driver, "the big upload to pass 30 %",
             lambda: any(r["file"] == path and 0.3 <= r["value"] < 0.9 for r in upload_rows(driver)), 60)
    cut = result["cut"]
    for _ in range(5):
        seen = len(chunks_of(driver, path))
        at = next(r["value"] for r in upload_rows(driver) if r["file"] == path)
        ss = subprocess.run(["ss", "-K", "-t", "dst", host, "dport", "=", ":%d" % port],
                            capture_output=True, text=True, timeout=20)
        killed = [line for line in ss.stdout.splitlines() if line.startswith("ESTAB")]
        cut["attempts"].append({"at": round(at, 3), "killed": len(killed), "ss_status": ss.returncode,
                                "ss_err": ss.stderr.strip()})
        if ss.returncode != 0 or "not permitted" in ss.stderr:
            raise Failure("ss -K cannot cut connections here: " + json.dumps(cut["attempts"][-1]))
        # A chunk that was on its way when the connection died either fails
        # in the page, or chromium sends it again on a new connection and
        # the server skips what it had (and says so in its log); two whole
        # chunks and no such line mean the cut missed.
        logged = server_log_size(server_log)

        def settled():
            later = chunks_of(driver, path)[seen:]
            again = sent_again(server_log, logged, path)
            if again or any(c["status"] != 200 for c in later) or len(later) >= 2:
                return later, again
            return None

        later, again = wait_for(driver, "the chunks after the cut", settled, 30)
        broken = [c for c in later if c["status"] != 200]
        if broken:
            cut["broken"] = broken[0]
            return
        if again:
            cut["sent_again"] = again
            return
    raise Failure("ss -K did not break the big upload: " + json.dumps(cut["attempts"]))


def server_log_size(server_log):
    return os.path.getsize(server_log)


def sent_again(server_log, start, path):
    """The server's line for a chunk of path that came again after start."""
    with open(server_log, "rb") as log:
        log.seek(start)
        for line in log.read().decode("utf-8", "replace").splitlines():
            if line.startswith("a chunk of " + path + " came again from "):
                return line
    return None


def resumed(driver, path, result):
    """The chunks after the broken one go on from what the server had, not
    from the start."""
    chunks = chunks_of(driver, path)
    if "sent_again" in result["cut"]:
        # The server skipped what it held of the chunk sent again, and the
        # page saw the chunk through.
        result["cut"]["resumed_where_it_stopped"] = True
        result["cut"]["chunks"] = len(chunks)
        return
    broken = chunks.index(result["cut"]["broken"])
    going_on = next((c for c in chunks[broken + 1:] if c["status"] == 200), None)
    if going_on is None:
        raise Failure("no chunk went through after the cut: %s" % chunks[broken:])
    result["cut"]["resumed_at"] = going_on["offset"]
    result["cut"]["resumed_where_it_stopped"] = going_on["offset"] >= result["cut"]["broken"]["offset"] > 0
    result["cut"]["chunks"] = len(chunks)


def console_errors(driver, phase, result):
    for entry in driver.get_log("browser"):
        if entry.get("level") != "SEVERE":
            continue
        message = entry.get("message", "")
        network = entry.get("source") == "network"
        # The uploads whose connections the test cut.
        if network and phase == "code" and "/api/upload?" in message and re.search(
                r"net::ERR_CONNECTION_(ABORTED|RESET|CLOSED)", message):
            result["expected_console"].append(message)
        else:
            result["console_errors"].append("%s: %s" % (phase, message))


def save_shots(driver, folder):
    os.makedirs(folder, exist_ok=True)
    for name, width, height, scale, mobile in (("phone", 390, 844, 2, True), ("laptop", 1280, 800, 1, False)):
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": width, "height": height, "deviceScaleFactor": scale, "mobile": mobile})
        driver.execute_script("window.scrollTo(0, 0)")
        # The layout follows the new width before the next frame is drawn.
        driver.execute_async_script("requestAnimationFrame(() => requestAnimationFrame(arguments[0]))")
        driver.save_screenshot(os.path.join(folder, "web-page-%s.png" % name))
    driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


def with_code(args, result):
    """The phone that scanned the reader's code."""
    url = urllib.parse.urlsplit(args.url)
    downloads = os.path.join(args.work, "downloads")
    os.makedirs(downloads)
    driver = browser(os.path.join(args.work, "code-profile"), downloads)
    try:
        driver.execute_cdp_cmd("Network.enable", {})
        driver.execute_cdp_cmd("Network.emulateNetworkConditions", {
            "offline": False, "latency": 0, "downloadThroughput": -1, "uploadThroughput": UPLOAD_BYTES_PER_SECOND})
        driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": downloads})
        driver.get(args.url)
        wait_for(driver, "the listing after the code's login", lambda: driver.execute_script(SHOWS_LISTING))
        result["address_after_login"] = driver.current_url
        names = [os.path.basename(p) for p in args.books]
        before = listing(driver)
        if (args.delete, False) not in before:
            raise Failure("the listing does not show %s: %s" % (args.delete, before))

        driver.execute_script(WATCH_UPLOADS)
        driver.find_element(By.ID, "picker").send_keys("\n".join(args.books))
        big = "/" + os.path.basename(args.books[0])
        cut_connections(driver, url.hostname, url.port, big, args.server_log, result)
        wait_for(driver, "every upload to end",
                 lambda: all(r["done"] or r["failed"] for r in upload_rows(driver)) and len(upload_rows(driver)) == 3,
                 120, 0.2)
        rows = upload_rows(driver)
        result["uploads"] = {r["file"]: r["state"] for r in rows}
        result["states"] = sorted({s for f, s in driver.execute_script("return window.qgStates")
                                   if " of " not in s})
        if not all(r["done"] for r in rows):
            raise Failure("an upload failed: %s" % result["uploads"])
        resumed(driver, big, result)
        wait_for(driver, "the books in the listing",
                 lambda: all((n, False) in listing(driver) for n in names))

        # The big book comes back as it went.
        link = driver.execute_script(
            "return Array.from(document.querySelectorAll('#listing a[download]'))"
            ".find((a) => a.getAttribute('download') === arguments[0])", args.download)
        link.click()
        target = os.path.join(downloads, args.download)
        wait_for(driver, "the download of " + args.download,
                 lambda: os.path.exists(target) and not any(f.endswith(".crdownload") for f in os.listdir(downloads)),
                 60, 0.1)
        result["downloaded"] = sha256(target)
        result["downloads"] = sorted(os.listdir(downloads))

        driver.find_element(By.ID, "mkdir").click()
        result["prompt"] = alert_text_then(driver, args.folder)
        wait_for(driver, "the new folder in the listing", lambda: (args.folder, True) in listing(driver))

        driver.find_element(By.CSS_SELECTOR, 'button[aria-label="Delete %s"]' % args.delete).click()
        result["confirm"] = alert_text_then(driver)
        wait_for(driver, "the deleted file to leave the listing",
                 lambda: all(name != args.delete for name, _ in listing(driver)))
        result["listing"] = listing(driver)
        result["alert"] = driver.find_element(By.ID, "alert").text
        if os.environ.get("QG_WEB_SHOTS"):
            save_shots(driver, os.environ["QG_WEB_SHOTS"])
    except Exception:
        result["page"] = page_text(driver)
        raise
    finally:
        try:
            console_errors(driver, "code", result)
        finally:
            driver.quit()


def with_pin(args, result):
    """Another browser, on a computer: the address the card shows, and the PIN."""
    url = urllib.parse.urlsplit(args.url)
    driver = browser(os.path.join(args.work, "pin-profile"), os.path.join(args.work, "pin-downloads"))
    try:
        driver.get("%s://%s/" % (url.scheme, url.netloc))
        wait_for(driver, "the login form",
                 lambda: "hidden" not in driver.find_element(By.ID, "login").get_attribute("class").split())
        pin = driver.find_element(By.ID, "pin")
        pin.send_keys(args.pin)
        driver.find_element(By.CSS_SELECTOR, "#login button[type=submit]").click()
        wanted = [(os.path.basename(p), False) for p in args.books] + [(args.folder, True)]
        wait_for(driver, "the books and the folder in the listing after the PIN's login",
                 lambda: driver.execute_script(SHOWS_LISTING) and all(e in listing(driver) for e in wanted))
        result["listing_with_pin"] = listing(driver)
    except Exception:
        result["page"] = page_text(driver)
        raise
    finally:
        try:
            console_errors(driver, "pin", result)
        finally:
            driver.quit()


def page_text(driver):
    try:
        return driver.execute_script("return document.body.innerText")
    except Exception as e:
        return "(no page: %s)" % e


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True, help="the login address of the reader's code")
    parser.add_argument("--pin", required=True)
    parser.add_argument("--work", required=True, help="an empty folder for profiles and downloads")
    parser.add_argument("--books", nargs=3, required=True, help="files to upload, the big one first")
    parser.add_argument("--download", required=True, help="the name of the uploaded book to download")
    parser.add_argument("--folder", required=True, help="the name of the folder to make")
    parser.add_argument("--delete", required=True, help="the name of a file to delete")
    parser.add_argument("--server-log", required=True, help="the web server's log, which tells of chunks sent again")
    args = parser.parse_args()
    result = {"ok": False, "console_errors": [], "expected_console": [], "cut": {"attempts": []}}
    started = time.monotonic()
    try:
        with_code(args, result)
        with_pin(args, result)
        result["ok"] = True
    except Failure as e:
        result["failure"] = str(e)
    except Exception:
        result["failure"] = traceback.format_exc()
    result["seconds"] = round(time.monotonic() - started, 1)
    print(json.dumps(result, indent=1, sort_keys=True, ensure_ascii=False))
    return 0 if result["ok"] and not result["console_errors"] else 1


if __name__ == "__main__":
    sys.exit(main())
