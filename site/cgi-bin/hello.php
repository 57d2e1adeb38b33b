<?php
// Run through the PHP command-line interpreter, which sends no header of its
// own: the script writes its head lines and the empty line itself.
echo "Content-Type: text/html\r\n\r\n";
$method = htmlspecialchars(getenv('REQUEST_METHOD') ?: '');
$query = htmlspecialchars(getenv('QUERY_STRING') ?: '');
?>
<!DOCTYPE html>
<HTML>
<HEAD><META CHARSET="utf-8"><TITLE>Hello from PHP</TITLE></HEAD>
<BODY>
<H1>Hello from PHP <?= PHP_VERSION ?></H1>
<P>Request method: <?= $method ?></P>
<P>Query string: <?= $query ?></P>
<P><A HREF="/">Back to the welcome page</A></P>
</BODY>
</HTML>
