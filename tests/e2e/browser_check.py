#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Loads every page of a running plumet-server in headless Chromium: no console
# errors, charts drawn, links lead where they say, hostile names shown as text.
# Usage: browser_check.py BASE_URL PROJECT HOSTILE_TEST_NAME HOSTILE_PACKAGE
# (the package that failed to build in run 7 and 8; run 1 is a backtest).
import sys
from urllib.parse import quote, urljoin

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

base, project, hostile, hostile_pkg = sys.argv[1:5]
failures = []


def fail(msg):
    failures.append(msg)
    print("FAIL:", msg, flush=True)


opts = webdriver.ChromeOptions()
for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
          "--no-first-run", "--disable-extensions", "--proxy-server=direct://",
          "--proxy-bypass-list=*"):
    opts.add_argument(a)
opts.binary_location = "/usr/bin/chromium"
opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
driver.set_page_load_timeout(30)


def href_of(a):
    # SVG links carry their href as an attribute only.
    raw = driver.execute_script("return arguments[0].getAttribute('href')", a)
    return urljoin(base + "/", raw)


def load(path):
    driver.get(base + path)
    try:
        alert = driver.switch_to.alert
        fail(f"{path}: a script ran and opened an alert: {alert.text}")
        alert.dismiss()
    except NoAlertPresentException:
        pass
    for entry in driver.get_log("browser"):
        if entry.get("level") in ("SEVERE", "WARNING"):
            fail(f"{path}: console {entry['level']}: {entry['message']}")
    return driver.find_element(By.TAG_NAME, "h1").text


try:
    pages = {
        "/": False,
        f"/p/{project}": True,
        f"/p/{project}/flaky": False,
        f"/p/{project}/slow": True,
        f"/p/{project}/compare": False,
        f"/p/{project}/package?path=m/p": True,
        f"/p/{project}/package?path=m/p&kind=backtest": True,
        f"/p/{project}/package?path={quote(hostile_pkg, safe='')}": True,
        f"/p/{project}/test/2?kind=live": True,
    }
    for path, chart in pages.items():
        load(path)
        rects = driver.find_elements(By.CSS_SELECTOR, "svg.chart rect")
        if chart and not rects:
            fail(f"{path}: no chart drawn")
        for r in rects:
            if float(r.get_attribute("height")) <= 0:
                fail(f"{path}: a bar of no height")

    # Every link of the project page leads where it says.
    load(f"/p/{project}")
    links = []
    for a in driver.find_elements(By.CSS_SELECTOR, "main a"):
        links.append((href_of(a), a.text))
    if not links:
        fail("project page has no links")
    for href, text in links:
        if not href.startswith(base):
            fail(f"link out of the server: {href}")
            continue
        h1 = load(href[len(base):])
        if text.startswith("#") and h1 != f"Run {text}":
            fail(f"link {text} led to {h1!r}")
        if "/compare?" in href and h1 != "Compare":
            fail(f"compare link led to {h1!r}")
        if "/compare?" in href and not driver.find_elements(By.TAG_NAME, "h2"):
            fail(f"compare link {href} shows no comparison")

    def named_links(path, kind):
        """The links to `kind` pages ("test/" or "package?") on page `path`
        that show a name (chart bars link without one), as (href, name)."""
        load(path)
        found = []
        for a in driver.find_elements(By.CSS_SELECTOR, f"main a[href*='/{kind}']"):
            code = a.find_elements(By.TAG_NAME, "code")
            if code:
                found.append((href_of(a), code[0].text))
        if not found:
            fail(f"{path}: no {kind} links")
        return found

    def follow(links, what, seen):
        """Opens each link not in `seen` yet: the page it opens is titled
        with the name the link shows, and draws its chart."""
        for href, name in links:
            if href in seen:
                continue
            seen.add(href)
            h1 = load(href[len(base):])
            if h1 != name:
                fail(f"{what} link {name!r} led to {h1!r}")
            if not driver.find_elements(By.CSS_SELECTOR, "svg.chart rect"):
                fail(f"{what} page {href}: no chart drawn")
            if what == "package" and name == hostile_pkg and \
                    "Failing as a whole (build failed)" not in \
                    driver.find_element(By.TAG_NAME, "body").text:
                fail("the package history does not show the build failure")

    # A run page: its test links name the test they open, the hostile one as text.
    load(f"/p/{project}/run/1")
    body = driver.find_element(By.TAG_NAME, "body").text
    if hostile not in body:
        fail("the hostile test name is not shown as text on the run page")
    if "backtest" not in body:
        fail("run 1 is not shown as a backtest")
    test_links = named_links(f"/p/{project}/run/1", "test/")
    follow(test_links, "test", set())
    if not any(n == hostile for _, n in test_links):
        fail("no link to the hostile test")

    # Package links of a run where one failed to build, of a test's page and
    # of the slow page open that package's history.
    load(f"/p/{project}/run/7")
    body = driver.find_element(By.TAG_NAME, "body").text
    if hostile_pkg not in body or "build failed" not in body:
        fail("the run page does not show the package that failed to build")
    seen = set()
    for page in (f"/p/{project}/run/7", f"/p/{project}/test/2", f"/p/{project}/slow"):
        follow(named_links(page, "package?"), "package", seen)
    if not any(h.endswith(quote(hostile_pkg, safe="")) for h in seen):
        fail("no link to the package that failed to build")
finally:
    driver.quit()

if failures:
    print(f"{len(failures)} failures")
    sys.exit(1)
print("browser check passed")
