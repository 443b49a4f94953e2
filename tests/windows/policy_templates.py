#!/usr/bin/env python3
"""Checks the office policy templates: both files well-formed XML, every
string and presentation the ADMX refers to present in the ADML, and each
policy writing the key and value the helper reads, under the category
Dorvel. Prints what is wrong and exits 1; silent and 0 when all is well.

    policy_templates.py PATH/TO/DorvelPrinterHelper.admx PATH/TO/en-US/DorvelPrinterHelper.adml
"""
import re
import sys
import xml.etree.ElementTree as ET

NS = {"p": "http://schemas.microsoft.com/GroupPolicy/2006/07/PolicyDefinitions"}
KEY = r"SOFTWARE\Policies\Dorvel\Printer Helper"
# Policy name -> the value it writes (the origins and the search ranges:
# lists in subkeys of their names).
WANTED = {"AllowedOrigins": None, "SearchRanges": None, "SearchAtStart": "SearchAtStart",
          "StatusQueries": "StatusQueries", "StartWithLaptop": "StartWithLaptop"}
LISTS = ("AllowedOrigins", "SearchRanges")


def problems(admx_path, adml_path):
    try:
        admx, adml = ET.parse(admx_path).getroot(), ET.parse(adml_path).getroot()
    except ET.ParseError as e:
        return [f"not well-formed: {e}"]
    strings = {s.get("id") for s in adml.iterfind(".//p:stringTable/p:string", NS)}
    presentations = {p.get("id"): p for p in adml.iterfind(".//p:presentationTable/p:presentation", NS)}
    bad = []
    for el in admx.iter():
        for value in el.attrib.values():
            for kind, ref in re.findall(r"\$\((string|presentation)\.([^)]*)\)", value):
                if ref not in (strings if kind == "string" else presentations):
                    bad.append(f"{kind}.{ref} is not in the ADML")
    cats = {c.get("name"): c for c in admx.iterfind(".//p:categories/p:category", NS)}
    parent = cats.get("PrinterHelper")
    if "Dorvel" not in cats or parent is None or parent.find("p:parentCategory", NS).get("ref") != "Dorvel":
        bad.append("no category PrinterHelper under Dorvel")
    got = {}
    for pol in admx.iterfind(".//p:policies/p:policy", NS):
        name = pol.get("name")
        got[name] = pol.get("valueName")
        if pol.get("key") != KEY or pol.get("class") != "Machine":
            bad.append(f"{name}: key {pol.get('key')}, class {pol.get('class')}")
        cat = pol.find("p:parentCategory", NS)
        if cat is None or cat.get("ref") != "PrinterHelper":
            bad.append(f"{name}: not in the category PrinterHelper")
        if pol.get("valueName"):
            on = pol.find("p:enabledValue/p:decimal", NS)
            off = pol.find("p:disabledValue/p:decimal", NS)
            if on is None or off is None or (on.get("value"), off.get("value")) != ("1", "0"):
                bad.append(f"{name}: enabled and disabled are not decimal 1 and 0")
    if got != WANTED:
        bad.append(f"policies {got}, wanted {WANTED}")
    for name in LISTS:
        lst = admx.find(f".//p:policy[@name='{name}']/p:elements/p:list", NS)
        if lst is None or lst.get("key") != KEY + "\\" + name:
            bad.append(f"{name}: no list element writing the subkey {name}")
        else:
            box = presentations.get(name)
            box = box.find("p:listBox", NS) if box is not None else None
            if box is None or box.get("refId") != lst.get("id"):
                bad.append(f"{name}: no listBox for its list in the ADML")
    return bad


if __name__ == "__main__":
    found = problems(sys.argv[1], sys.argv[2])
    print("\n".join(found), end="\n" if found else "")
    sys.exit(1 if found else 0)
