<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<!-- The English catalog: the descriptions show empty; every other text is its English source. -->
<context>
    <name>Orvane::ConfigWnd</name>
    <message>
        <source>Description 1</source>
        <translation> </translation>
    </message>
    <message>
        <source>Description 2</source>
        <translation> </translation>
    </message>
    <message>
        <source>Description 3</source>
        <translation> </translation>
    </message>
    <message>
        <source>Description 4</source>
        <translation> </translation>
    </message>
    <message>
        <source>Description 5</source>
        <translation> </translation>
    </message>
    <message>
        <source>Description 6</source>
        <translation> </translation>
    </message>
    <message>
        <source>Description 7</source>
        <translation> </translation>
    </message>
    <message>
        <source>Description 8</source>
        <translation> </translation>
    </message>
    <message>
        <source>Description 9</source>
        <translation> </translation>
    </message>
</context>
</TS>
