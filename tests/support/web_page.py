#!/usr/bin/python3
"""Drives the browser page in headless Chromium the way an owner would and
prints what the page shows, one line per observation, for the test to
compare: web_page.py BASE_URL PIN WRONG_PIN SCRATCH_DIR [resume].

The scratch folder receives the files the page uploads (upload-*.bin) and
Chromium's profile. With "resume", the page uploads one file over a slow
link that drops for a moment in the middle."""

import os
import re
import sys

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

base, pin, wrong_pin, scratch = sys.argv[1:5]
mode = sys.argv[5] if len(sys.argv) > 5 else "owner"


def say(*words):
    print(" ".join(str(w) for w in words), flush=True)


def browser():
    options = Options()
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--no-first-run", "--window-size=1000,800", "--user-data-dir=" + os.path.join(scratch, "profile")):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


driver = browser()
wait = WebDriverWait(driver, 30)


def text_of(element_id):
    return driver.find_element(By.ID, element_id).text


def visible(element_id):
    wait.until(lambda d: d.find_element(By.ID, element_id).is_displayed())


def rows():
    # Read in one go: the list may be redrawn between two reads.
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('td.name')).map((cell) => cell.innerText.trim());")


def wait_rows(check):
    try:
        wait.until(lambda d: check(rows()))
    except TimeoutException:
        pass
    say("rows:", ", ".join(rows()))


def log_in(with_pin):
    field = driver.find_element(By.ID, "pin")
    field.clear()
    field.send_keys(with_pin)
    driver.find_element(By.CSS_SELECTOR, "#login button").click()


def state_of(name):
    return driver.execute_script("""
        for (const row of document.querySelectorAll(".upload"))
            if (row.querySelector(".file").textContent.endsWith("/" + arguments[0]))
                return row.querySelector(".state").textContent;
        return "";""", name)


def megabytes_sent(name):
    sent = re.match(r"([0-9.]+) MB of ", state_of(name))
    return float(sent.group(1)) if sent else 0


def owner():
    driver.get(base + "/?login=used")
    visible("login")
    say("note:", text_of("login-note"))
    say("address:", driver.current_url)

    log_in(wrong_pin)
    wait.until(lambda d: text_of("alert"))
    say("alert:", text_of("alert"))

    log_in(pin)
    visible("files")
    say("crumbs:", text_of("crumbs"))
    wait_rows(lambda r: "books" in r)

    driver.find_element(By.PARTIAL_LINK_TEXT, "books").click()
    wait.until(lambda d: text_of("crumbs") == "Top\n/\nbooks")
    say("crumbs:", text_of("crumbs").replace("\n", " "))
    wait_rows(lambda r: "old.txt" in r)

    driver.find_element(By.ID, "mkdir").click()
    prompt = wait.until(lambda d: d.switch_to.alert)
    prompt.send_keys("shelf")
    prompt.accept()
    wait_rows(lambda r: "shelf" in r)

    # Two files through the picker: one of several chunks, one small.
    large = os.path.join(scratch, "upload-large.bin")
    small = os.path.join(scratch, "upload-small.bin")
    with open(large, "wb") as out:
        out.write(os.urandom(9 * 1024 * 1024 + 77))
    with open(small, "wb") as out:
        out.write(b"a small book\n")
    driver.find_element(By.ID, "picker").send_keys(large + "\n" + small)
    wait.until(lambda d: state_of("upload-large.bin").startswith("Done") and
               state_of("upload-small.bin").startswith("Done"))
    say("large:", state_of("upload-large.bin"))
    say("small:", state_of("upload-small.bin"))
    wait_rows(lambda r: "upload-small.bin" in r and "upload-large.bin" in r)

    # A file dropped on the page, as a file manager drops one.
    driver.execute_script("""
        const data = new DataTransfer();
        data.items.add(new File(["dropped text"], "dropped.txt", {type: "text/plain"}));
        for (const type of ["dragenter", "dragover", "drop"])
            document.body.dispatchEvent(new DragEvent(type, {dataTransfer: data, bubbles: true, cancelable: true}));
    """)
    wait.until(lambda d: state_of("dropped.txt").startswith("Done"))
    say("dropped:", state_of("dropped.txt"))
    wait_rows(lambda r: "dropped.txt" in r)

    link = driver.find_element(By.PARTIAL_LINK_TEXT, "upload-small.bin")
    say("download:", link.get_attribute("href").replace(base, ""), link.get_attribute("download"))

    shelf = [row for row in driver.find_elements(By.CSS_SELECTOR, "tbody tr")
             if row.find_element(By.CSS_SELECTOR, "td.name").text == "shelf"][0]
    shelf.find_element(By.CSS_SELECTOR, "button.danger").click()
    confirm = wait.until(lambda d: d.switch_to.alert)
    say("confirm:", confirm.text)
    confirm.accept()
    wait_rows(lambda r: "shelf" not in r)

    driver.find_element(By.ID, "mkdir").click()
    prompt = wait.until(lambda d: d.switch_to.alert)
    prompt.send_keys("a:b")
    prompt.accept()
    wait.until(lambda d: text_of("alert"))
    say("alert:", text_of("alert"))

    driver.find_element(By.ID, "up").click()
    wait.until(lambda d: text_of("crumbs") == "Top")
    say("crumbs:", text_of("crumbs"))

    driver.find_element(By.ID, "logout").click()
    visible("login")
    say("logged out:", driver.find_element(By.ID, "files").is_displayed())

    # What the page itself complained of; the refusals it expects (401
    # before the login, 403 for the wrong PIN...) are the network's lines.
    for entry in driver.get_log("browser"):
        if entry.get("source") != "network" and entry.get("level") in ("SEVERE", "WARNING"):
            say("console:", entry.get("message"))
        elif entry.get("source") == "network" and "favicon" in entry.get("message", ""):
            say("console:", entry.get("message"))


def link(up_bytes_per_s, offline=False):
    driver.set_network_conditions(offline=offline, latency=5, download_throughput=16 * 1024 * 1024,
                                  upload_throughput=up_bytes_per_s)


# The link drops while a chunk is on its way: the page asks the reader what
# arrived and goes on from there.
def resume():
    driver.get(base + "/")
    visible("login")
    log_in(pin)
    visible("files")
    path = os.path.join(scratch, "upload-resumed.bin")
    with open(path, "wb") as out:
        out.write(os.urandom(12 * 1024 * 1024))
    link(2 * 1024 * 1024)
    driver.find_element(By.ID, "picker").send_keys(path)
    # Some 5 MB in, within the second chunk; a slow poll may see 6 MB first.
    wait.until(lambda d: megabytes_sent("upload-resumed.bin") >= 5)
    link(2 * 1024 * 1024, offline=True)
    wait.until(lambda d: state_of("upload-resumed.bin") == "Connection lost; trying again")
    say("dropped:", state_of("upload-resumed.bin"))
    link(64 * 1024 * 1024)
    wait.until(lambda d: state_of("upload-resumed.bin").startswith("Done"))
    say("resumed:", state_of("upload-resumed.bin"))


try:
    owner() if mode == "owner" else resume()
finally:
    driver.quit()
